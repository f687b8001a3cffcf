// Windows details of the command runner and the resolver-cache flush, open to tests.
//
// Windows only. Pure functions, or as FlushDNS; thread safe.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace veyra::utils {

// One argument of a command line, written so that the child's parser (the C runtime's,
// or CommandLineToArgvW) reads it back unchanged as one argument: quoted when it is empty
// or has blanks or quotes, with backslashes doubled before a quote and at the end, and
// embedded quotes escaped.
std::wstring QuoteArg(std::wstring_view arg);

// FlushDNS with a given DnsFlushResolverCache: null stands for a system that lacks it.
// A false result is "failed to flush dns cache via native api".
Status FlushDNSWith(BOOL(WINAPI* flush)());

}  // namespace veyra::utils
