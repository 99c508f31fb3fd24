// opDesk: the operator workstation.
#include "fm_op_desk.h"

int main(int argc, char** argv) { return runOpDesk(argc, argv); }
