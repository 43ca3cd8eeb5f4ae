// quarn-mcp: the agent bridge that an AI agent's Model Context Protocol client starts.
#include "quarn_mcp/entry.hpp"

#include <signal.h>

int main(int argc, char** argv) {
    // A client that went away shows as a write error, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    return quarn_mcp::main(argc, argv);
}
