#include "zorvik_client.h"

int main() { return 64; }
