/*
 * Entry point of the stop tool; it hands the command line to stop_tool_main and returns its
 * status.
 */
#include "stoptool/stop_tool.h"

int main(int argc, char** argv) { return wexa::stop_tool_main(argc, argv); }
