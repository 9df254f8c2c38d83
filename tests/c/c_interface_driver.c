#include "velnor_decoder.h"
int main(void) { return 0; }
