/* A host program that uses libtessimor_runtime through its C interface only. */
#include <stdio.h>

#include "tessimor_runtime.h"

int main(void) {
  printf("libtessimor_runtime interface version 0x%X\n", (unsigned)tessimor_runtime_abi_version());
  printf("last error: %s\n", tessimor_runtime_last_error());
  return 0;
}
