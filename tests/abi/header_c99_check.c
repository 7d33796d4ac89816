/* Compiled as strict C99: the public header must need nothing beyond it. */
#include "tessimor_runtime.h"

int tessimor_header_c99_check(void);
int tessimor_header_c99_check(void) { return (int)tessimor_runtime_abi_version() != 0; }
