#include "host/qt/command_line.h"

#include <set>

namespace brem {

CommandLine parseCommandLine(int argc, char** argv) {
  static const std::set<std::string> kCommands{"status", "connect", "disconnect", "regions", "pq", "open", "quit"};
  CommandLine line;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      line.mode = CommandLine::Mode::help;
      return line;
    }
    if (argument == "--version") {
      line.mode = CommandLine::Mode::version;
      return line;
    }
    if (argument == "--json") {
      line.json = true;
    } else if (!argument.empty() && argument.front() == '-') {
      // Qt's own options (-platform, -style, ...) belong to the application, not to commands.
      if (!words.empty() || line.json) {
        line.mode = CommandLine::Mode::usageError;
        line.error = "unknown option " + argument;
        return line;
      }
    } else {
      words.push_back(argument);
    }
  }
  if (!words.empty() && kCommands.count(words.front())) {
    line.mode = CommandLine::Mode::command;
    line.words = std::move(words);
  } else if (line.json) {
    line.mode = CommandLine::Mode::usageError;
    line.error = "--json needs a command";
  } else if (!words.empty()) {
    line.url = words.back();
  }
  return line;
}

std::string helpText() {
  return R"(NAME
    brem-vpn - BREM VPN desktop client and its command line

SYNOPSIS
    brem-vpn [URL]
    brem-vpn [--json] COMMAND [ARGUMENT]
    brem-vpn --help | --version

DESCRIPTION
    Without a command, brem-vpn starts the application, or brings the running one to the
    front. A URL (such as a zoriver:// sign-in callback) is handed to the running instance.

    With a command, brem-vpn asks the running instance of the same user to act, exactly as
    the tray menu does: the signed-in application decides, and refuses with its own message
    when it cannot act (not signed in, no subscription, busy).

COMMANDS
    status              Show the tunnel's state: connected, reconnecting, not connected, or
                        blocked by the kill switch (with the reason), and the selected and
                        connected region. With --json: "connected" (also while reconnecting),
                        "reconnecting", "blocking" (the kill switch holds every packet outside
                        the tunnel) and, when there is one, "cause".
    connect [REGION]    Connect, to REGION when given (see "regions"), else to the region
                        selected in the application. Waits until the tunnel is verified.
                        Without an active subscription it answers at once (exit status 4)
                        and the window offers the subscription prompt.
    disconnect          Disconnect, and lift the kill switch's block if it holds one. Succeeds
                        once the tunnel is down and nothing is blocked any more.
    regions             List the region identifiers and their names.
    pq on|off           Turn post-quantum protection on or off for the next connection.
    open URL            Hand URL to the application, as the desktop does for zoriver:// links.
    quit                Stop the tunnel and quit the application.

OPTIONS
    --json              Print the answer as one JSON object, for scripts.
    --help, -h          Print this help and exit.
    --version           Print the version and exit.

EXIT STATUS
    0   done
    1   refused or failed; the message is the application's
    2   usage error (unknown command or argument)
    3   no running instance of BREM VPN for this user
    4   connect refused: no active subscription

ENVIRONMENT
    XDG_RUNTIME_DIR     The instance's socket is $XDG_RUNTIME_DIR/brem-vpn/instance.sock;
                        only the same user may use it.
    BREM_PLATFORM       simulated or linux: the operating-system layer of the application.
)";
}

}  // namespace brem
