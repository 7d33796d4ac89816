#include <stdio.h>

#include "tessimor_runtime.h"

int main(void) {
  if (tessimor_runtime_abi_version() != 0xF0000u) {
    fprintf(stderr, "unexpected interface version\n");
    return 1;
  }
  printf("libtessimor_runtime interface 0x%X, last error \"%s\"\n",
         (unsigned)tessimor_runtime_abi_version(), tessimor_runtime_last_error());
  return 0;
}
