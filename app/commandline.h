// The program's own command line: --help and --version.
#pragma once

// What AnswerCommandLine returns when the program should go on and open its window.
const int kStartProgram = -1;

// Answers --help, --help-all and --version, and turns away anything that is
// neither one of them nor one of Qt's own options (-platform, -style, ...),
// with a message on stderr and exit code 2. It needs no display and no
// instance lock: the application object it makes for this is gone when it
// returns, and argv is left as it was for the QApplication of the program.
// Returns the exit code, or kStartProgram.
int AnswerCommandLine(int argc, char* argv[]);
