// The host of a shared precompiled header (see cmake/VeyraTest.cmake): the header is
// compiled with this file's target, and the targets that reuse it take it from there.
