// ai-korvel: the process entry only hands over to the command-line front end.
#include "cli/main.hpp"

int main(int argc, char** argv) { return korvel::cli::main(argc, argv); }
