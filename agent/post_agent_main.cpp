// postAgent: the send agent.
#include "platform/process.h"
#include "post_agent.h"

int main(int argc, char** argv) {
    setProgramUmask();
    return runPostAgent(argc, argv);
}
