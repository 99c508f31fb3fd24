// opDesk: the operator workstation.
#include "fm_op_desk.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    setProgramUmask();
    return runOpDesk(argc, argv);
}
