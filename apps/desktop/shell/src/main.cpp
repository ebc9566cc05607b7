#include "lib.h"

int main() { dovrin::shell::run(); }
