#include "rook/cli.h"

int main(int argc, char** argv) { return kiv::rook_main(argc, argv); }
