// siteCtl program entry.
#include <iostream>

#include "platform/process.h"
#include "switches.h"
#include "siteCtl.h"

int main(int argc, char** argv) {
    // The umask and the command line are set before siteCtlMain runs any subcommand. argv[0] is
    // left out of the arguments.
    setProgramUmask();
    setCommandLine(argc, argv);
    return siteCtlMain(CtlArgs(argv + 1, argv + argc), std::cout, std::cerr);
}
