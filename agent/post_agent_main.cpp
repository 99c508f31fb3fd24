// postAgent: the send agent.
#include "post_agent.h"

int main(int argc, char** argv) { return runPostAgent(argc, argv); }
