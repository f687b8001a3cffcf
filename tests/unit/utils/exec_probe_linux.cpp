#include <string>

// Linux has no modes of its own.
int platformMode(const std::string&, int, char**) { return -1; }
