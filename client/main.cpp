// VeyraConnect client entry point.
#include "shared/constant/constant.h"
#include "shared/log/log.h"

int main() {
  veyra::log::Infof("VeyraConnect Client starting...");
  return 0;
}
