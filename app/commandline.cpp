/*
 * Decides, before any window exists, whether the command line is answered here or the program
 * starts. AnswerCommandLine copies argv, builds a short-lived QCoreApplication over the copy and
 * parses its arguments with a parser set up by AddOptions, which registers help, version and each
 * entry of kQtOptions so that Qt's own options pass. Anything else goes to Refuse and exit code 2.
 * Help text goes out through Print, and kStartProgram tells the caller to open the window.
 */
#include "commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

const char* const kProgramName = "tarvex";
// Exit code for an unknown option or a stray argument, returned through Refuse.
const int kUsageError = 2;

// A null pszValueName makes the option a switch; otherwise it takes a value, named so in the help
// text.
struct QtOption {
    const char* pszName;
    const char* pszValueName; // nullptr for a switch
    const char* pszDescription;
};

// What QApplication and its platform plugins (xcb on Linux) take out of the
// argument vector themselves in Qt 5.15. They are known here only so that
// they pass and their values are not taken for stray arguments.
const QtOption kQtOptions[] = {
    {"platform", "name[:options]", "Platform plugin to use, for example xcb or offscreen."},
    {"platformpluginpath", "path", "Extra folder to look for platform plugins in."},
    {"platformtheme", "name", "Platform theme to use."},
    {"plugin", "name", "Generic plugin to load, for example evdevmouse."},
    {"qwindowgeometry", "geometry", "Geometry of the first window, as in -geometry."},
    {"qwindowtitle", "title", "Title of the first window."},
    {"qwindowicon", "file", "Icon of the first window."},
    {"display", "display", "X display to use (xcb)."},
    {"geometry", "geometry", "Geometry of the first window, WxH+X+Y (xcb)."},
    {"title", "title", "Title of the first window (xcb)."},
    {"icon", "file", "Icon of the first window (xcb)."},
    {"name", "name", "Resource name of the windows (xcb)."},
    {"visual", "id", "X visual to use (xcb)."},
    {"nograb", nullptr, "Never grab the mouse or keyboard (xcb)."},
    {"dograb", nullptr, "Grab the mouse and keyboard even under a debugger (xcb)."},
    {"style", "style", "Widget style, for example Fusion."},
    {"stylesheet", "file", "Style sheet to apply to the application."},
    {"reverse", nullptr, "Lay out from right to left."},
    {"session", "id", "Session to restore."},
    {"widgetcount", nullptr, "Print the number of widgets left at exit."},
    {"testability", nullptr, "Load the testability plugin."},
    {"qmljsdebugger", "options", "QML debugger settings (only as -qmljsdebugger=options)."},
};

struct ProgramOptions {
    QCommandLineOption help;
    QCommandLineOption helpAll;
    QCommandLineOption version;
};

// Qt's options are hidden from --help and listed by --help-all.
ProgramOptions AddOptions(QCommandLineParser& parser, bool bListQtOptions) {
    parser.setApplicationDescription(QStringLiteral(
        "Shows this machine's IPv4 TCP connections and UDP endpoints in one live table, with the\n"
        "process that owns each. Without options it opens its window; one instance runs at a time.\n"
        "Qt's own options (-platform, -style, -display, ...) are accepted too; --help-all lists them."));
    // Qt's options are single words after one dash, like -platform.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    ProgramOptions options{parser.addHelpOption(), QCommandLineOption(QStringLiteral("help-all")),
                           parser.addVersionOption()};
    for (const QtOption& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.pszName),
                                  QStringLiteral("Qt: %1").arg(qt.pszDescription));
        if (qt.pszValueName != nullptr)
            option.setValueName(QString::fromLatin1(qt.pszValueName));
        // Hidden options are still added, so they are accepted even though --help does not show
        // them.
        if (!bListQtOptions)
            option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    return options;
}

// Writes the reason after the program name on stderr, in the local 8-bit encoding, and hands back
// 2 for the caller to return as the exit code.
int Refuse(const QString& reason) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgramName,
                 reason.toLocal8Bit().constData(), kProgramName);
    return kUsageError;
}

void Print(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    // Flushed so the whole text is out before the caller returns and the process ends.
    std::fflush(stdout);
}

} // namespace

int AnswerCommandLine(int argc, char* argv[]) {
    // With no arguments the parser is skipped and no application object is made.
    if (argc <= 1)
        return kStartProgram;

    // QCoreApplication may take arguments out of the vector it is given; the
    // program's QApplication must still see all of them.
    std::vector<char*> copy(argv, argv + argc);
    copy.push_back(nullptr);
    // Qt takes the count by reference and may lower it; this keeps the caller's argc as it was.
    int nCopy = argc;
    const QCoreApplication app(nCopy, copy.data());

    QCommandLineParser parser;
    const ProgramOptions options = AddOptions(parser, false);
    // parse, unlike process, never exits by itself, so an unknown option comes back as false and
    // leaves through Refuse with code 2.
    if (!parser.parse(QCoreApplication::arguments()))
        return Refuse(parser.errorText());
    // For example, "tarvex foo" prints "Unexpected argument 'foo'." and returns 2.
    if (!parser.positionalArguments().isEmpty())
        return Refuse(
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));

    // Checked before --help, so when both are given the full text, Qt's options included, is
    // printed.
    if (parser.isSet(options.helpAll)) {
        QCommandLineParser full;
        AddOptions(full, true);
        Print(full.helpText());
        return 0;
    }
    if (parser.isSet(options.help)) {
        Print(parser.helpText());
        return 0;
    }
    if (parser.isSet(options.version)) {
        std::printf("%s %s\n", kProgramName, TARVEX_VERSION);
        return 0;
    }
    // Reached with no option at all past the program name, or only Qt's options such as -style
    // Fusion, which the program's QApplication then applies.
    return kStartProgram;
}
