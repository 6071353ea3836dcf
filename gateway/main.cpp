// virede-gateway: the command line.  See docs/gateway/CONFIGURATION.md.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "gateway/config/Config.h"
#include "gateway/common/Password.h"
#include "gateway/config/Roles.h"
#include "gateway/retention/Retention.h"
#include "gateway/service/Service.h"
#include "gateway/store/Store.h"
#include "gateway/config/StartChecks.h"
#include "gateway/config/Tokens.h"

namespace {

// Gives the count with the fitting noun: 1 gives "1 link", while 0 and 2 give "0 links" and "2
// links".
std::string Counted(size_t N, const char *One, const char *Many) {
    return std::to_string(N) + " " + (N == 1 ? One : Many);
}

// One line of standard input without its line end; nullopt at its end.
std::optional<std::string> ReadLine() {
    // An empty line gives an empty string, not nullopt, and a last line without a line end still
    // counts as a line. Callers can so tell "nothing typed" from "no input left".
    std::string Line;
    if (!std::getline(std::cin, Line)) return std::nullopt;
    // Input made with CRLF line ends keeps its '\r' after getline; left in, it would become an
    // unseen last character of the password.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line;
}

// A line read from the terminal without echo.
std::optional<std::string> AskHidden(const char *Prompt) {
    // Prompts go to standard error, so that standard output carries only results.
    std::cerr << Prompt << std::flush;
    termios Old{};
    // tcgetattr fails when standard input is not a terminal; the settings are then neither changed
    // nor restored.
    const bool Tty = ::tcgetattr(STDIN_FILENO, &Old) == 0;
    if (Tty) {
        termios Quiet = Old;
        // Only ECHO is cleared. Line editing stays on, so backspace still works while the password
        // is typed.
        Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    }
    // The result is kept in a variable, so the echo is turned on again whether a line came or the
    // input ended.
    auto Line = ReadLine();
    if (Tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &Old);
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    std::cerr << "\n";
    return Line;
}

// The new password: one line of standard input (FromStdin), else asked
// twice on the terminal.  Empty with Error set when there is none or it is
// weak.
std::string NewPassword(bool FromStdin, std::string &Error) {
    std::optional<std::string> Password;
    if (FromStdin) {
        Password = ReadLine();
    } else {
        // Asking needs a terminal: with a pipe the prompts would quietly take two lines of
        // whatever it carries.
        if (!::isatty(STDIN_FILENO)) {
            Error = "no terminal to ask for the password on: give it with --password-stdin";
            return "";
        }
        Password = AskHidden("password: ");
        const auto Again = AskHidden("the password again: ");
        if (Password && Again && *Password != *Again) {
            Error = "the two passwords differ";
            return "";
        }
    }
    // No value means that the input ended before a line came. An empty line passes here and is
    // left to WeakPassword.
    if (!Password) {
        Error = "no password given";
        return "";
    }
    // WeakPassword's text is the verdict as well as the message: an empty text lets the password
    // through. The caller tests the returned string for emptiness, so each refusal must also set
    // Error.
    Error = virede::gateway::WeakPassword(*Password);
    return Error.empty() ? *Password : "";
}

}  // namespace

// Runs in a fixed order: parse the command line, load the configuration, do the check or the one
// subcommand asked for and exit, and start the service only when none was given. The exit code is
// 0 for success, 64 for a wrong command line (an unknown role too) and 1 for anything that fails
// later.
int main(int argc, char **argv) {
    using namespace virede::gateway;
    CLI::App App{
        "virede-gateway: every door controller's events stored once, with a REST API, "
        "an event stream, MQTT and a web page"};
    // CLI11 keeps references to these variables and writes to them in App.parse, so each must be
    // declared in this scope and outlive the parse.
    std::string ConfigFile;
    bool CheckOnly = false;
    App.add_option("--config", ConfigFile, "the configuration file (TOML)");
    App.add_flag("--check-config", CheckOnly,
                 "check the configuration file and every file it names, and exit (0 or 1)");
    App.set_version_flag("--version", std::string("virede-gateway ") + VIREDE_GATEWAY_VERSION);
    // Subcommands in alphabetical order (as the shell completion offers them).
    CLI::App *AuditCmd = App.add_subcommand("audit", "the audit trail");
    // Exactly one subcommand must follow, so a bare "audit" is a usage error, and code reached
    // with AuditCmd set may count on AuditVerify being set.
    AuditCmd->require_subcommand(1);
    CLI::App *AuditVerify = AuditCmd->add_subcommand(
        "verify", "walk the audit chain: 0 when it is whole, 1 with the first broken row's id");
    CLI::App *RetentionCmd =
        App.add_subcommand("retention", "data kept only as long as [retention] says");
    RetentionCmd->require_subcommand(1);
    CLI::App *RetentionRun = RetentionCmd->add_subcommand(
        "run",
        "remove now what is older than [retention] keeps (what an outbox has not "
        "delivered stays)");
    CLI::App *Token = App.add_subcommand("token", "manage API tokens");
    Token->require_subcommand(1);
    const std::string NameHelp = std::string("the token's name (") + TokenNameRule + ")";
    CLI::App *New = Token->add_subcommand("new", "add a token and print it once");
    // Shared by "token new" and "token revoke". Only one of them can be given in a run, so they
    // cannot overwrite each other's name.
    std::string TokenName;
    bool ReadOnly = false;
    New->add_option("NAME", TokenName, NameHelp)->required();
    bool ScimToken = false;
    New->add_flag("--read-only", ReadOnly, "the token may only read (GET)");
    // The two flags exclude each other: "--scim --read-only" fails in the parse and ends with 64.
    New->add_flag("--scim", ScimToken,
                  "a token for an identity provider: it may only reach /scim/v2 (SCIM 2.0), and "
                  "no other token may")
        ->excludes("--read-only");
    CLI::App *List =
        Token->add_subcommand("list", "list the tokens' names and rights (rw, ro or scim)");
    CLI::App *Revoke = Token->add_subcommand(
        "revoke", "take a token out of the token file (a running gateway drops it on SIGHUP)");
    Revoke->add_option("NAME", TokenName, NameHelp)->required();
    CLI::App *User = App.add_subcommand("user", "manage the operators who sign in to the page");
    User->require_subcommand(1);
    const std::string PasswordHelp = std::string(
                                         "read the password as one line of standard input "
                                         "(else it is asked twice on the terminal); ") +
                                     PasswordRule;
    // Filled by whichever user subcommand is given; those it does not take stay empty.
    std::string UserName, DisplayName, RoleText;
    bool PasswordStdin = false;
    CLI::App *UserAdd = User->add_subcommand("add", "add an operator");
    UserAdd->add_option("NAME", UserName, "the operator's sign-in name")->required();
    UserAdd->add_option("--role", RoleText, "viewer, desk or admin")->required();
    UserAdd->add_option("--display", DisplayName, "the name shown in the audit and on the page");
    UserAdd->add_flag("--password-stdin", PasswordStdin, PasswordHelp);
    CLI::App *UserList =
        User->add_subcommand("list", "list the operators (never their password hashes)");
    CLI::App *UserDisable = User->add_subcommand("disable", "stop an operator from signing in");
    UserDisable->add_option("NAME", UserName, "the operator's name")->required();
    CLI::App *UserEnable = User->add_subcommand("enable", "let a disabled operator sign in again");
    UserEnable->add_option("NAME", UserName, "the operator's name")->required();
    CLI::App *UserPassword =
        User->add_subcommand("password", "set an operator's password (and unlock it)");
    UserPassword->add_option("NAME", UserName, "the operator's name")->required();
    UserPassword->add_flag("--password-stdin", PasswordStdin, PasswordHelp);
    try {
        App.parse(argc, argv);
    } catch (const CLI::ParseError &E) {
        // --help and --version end here with 0, a usage error with 64 (EX_USAGE).
        return App.exit(E) == 0 ? 0 : 64;
    }

    // The subcommands need the configuration as much as the service does: it names the token file
    // and the store they work on.
    if (ConfigFile.empty()) {
        std::cerr << "virede-gateway: --config FILE is required\n";
        return 64;
    }
    const TConfigResult Loaded = LoadConfig(ConfigFile);
    // Without a Config the result must hold an Error, which is read here unchecked.
    if (!Loaded.Config) {
        std::cerr << "virede-gateway: " << Loaded.Error->Text() << "\n";
        return 1;
    }
    // A reference into Loaded, which therefore has to live as long as the service runs.
    const TConfig &Config = *Loaded.Config;
    // Tested before the subcommands, so --check-config given along with one only checks and does
    // not run it.
    if (CheckOnly) {
        // The start makes the same checks and says the same.
        const TStartCheck Check = CheckStart(Config);
        // Warnings are printed but leave the exit code alone; only errors make it 1.
        for (const std::string &W : Check.Warnings)
            std::cerr << "virede-gateway: warning: " << W << "\n";
        for (const std::string &E : Check.Errors) std::cerr << "virede-gateway: " << E << "\n";
        if (!Check.Errors.empty()) return 1;
        std::cout << "configuration ok: "
                  << Counted(Config.Controllers.size(), "controller", "controllers") << " on "
                  << Counted(Config.Links.size(), "link", "links") << "\n";
        return 0;
    }
    // A CLI::App converts to true when it was given on the command line. The token commands work
    // on the token file alone and never open the store.
    if (*Token) {
        TTokenFile Tokens(Config.Auth.Tokens);
        std::string Error;
        // A file that cannot be loaded ends the command before Add or Revoke is reached.
        if (!Tokens.Load(Error)) {
            std::cerr << "virede-gateway: " << Error << "\n";
            return 1;
        }
        if (*List) {
            // Scim is tested first, so such a token is listed as "scim" whatever its ReadOnly
            // says.
            for (const TPrincipal &P : Tokens.List())
                std::cout << P.Name << (P.Scim ? " scim" : P.ReadOnly ? " ro" : " rw") << "\n";
            // The note goes to standard error: a script reading the list gets empty output, and an
            // empty list is still a success.
            if (Tokens.Count() == 0)
                std::cerr << "virede-gateway: no tokens in " << Config.Auth.Tokens.string() << "\n";
            return 0;
        }
        if (*Revoke) {
            if (!Tokens.Revoke(TokenName, Error)) {
                std::cerr << "virede-gateway: " << Error << "\n";
                return 1;
            }
            std::cerr << "virede-gateway: token '" << TokenName << "' revoked; a running gateway "
                      << "drops it on SIGHUP (systemctl reload virede-gateway)\n";
            return 0;
        }
        // Only "token new" is left here. The old mode is read before Add, because afterwards it
        // could no longer be told.
        struct stat Before {};
        // When stat fails, as for a file not made yet, Before says nothing about a file, so
        // Existed guards its use below.
        const bool Existed = ::stat(Config.Auth.Tokens.c_str(), &Before) == 0;
        const auto Text = Tokens.Add(TokenName, ReadOnly, Error, ScimToken);
        if (!Text) {
            std::cerr << "virede-gateway: " << Error << "\n";
            return 1;
        }
        // Compares the permission bits alone: 0644 & 0777 is 0644, not 0600, so the change of mode
        // is reported.
        if (Existed && (Before.st_mode & 0777) != 0600) {
            char Mode[8];
            // Four octal digits at most ("7777") and the closing zero fit in the eight bytes.
            std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Before.st_mode & 07777));
            std::cerr << "virede-gateway: warning: the token file " << Config.Auth.Tokens.string()
                      << " had mode " << Mode << " and now has 0600";
            // 022 is write permission for group and others: 0664 & 022 is 020 and adds the hint,
            // 0644 & 022 is 0 and does not.
            if (Before.st_mode & 022) std::cerr << "; other users could write it: check its lines";
            std::cerr << "\n";
        }
        // The token is the only thing on standard output, so a script can capture it; the warning
        // above went to standard error.
        std::cout << *Text << std::endl;
        return 0;
    }
    if (*RetentionRun) {
        try {
            const auto Store = OpenStore(Config.Store, Config.Gateway.Id);
            TRetention Retention(Config, *Store);
            const TRetentionReport R = Retention.RunNow();
            // Printed before the error is looked at, so that what was removed is told even when
            // the run failed. Every table in Removed needs its entry in Before, else at() throws
            // and the command ends with 1.
            for (const auto &[Table, N] : R.Removed)
                std::cout << Table << ": removed " << N << " older than " << R.Before.at(Table)
                          << "\n";
            if (!R.Error.empty()) {
                std::cerr << "virede-gateway: retention: " << R.Error << "\n";
                return 1;
            }
            return 0;
        } catch (const std::exception &E) {
            std::cerr << "virede-gateway: " << E.what() << "\n";
            return 1;
        }
    }
    // The operator and audit commands share this block because both need the store open.
    if (*User || *AuditCmd) {
        std::optional<TRole> Role;
        std::string Password;
        if (*UserAdd) {
            // The role is checked first, so a mistyped one ends the command before a password is
            // asked for.
            Role = ParseRole(RoleText);
            if (!Role) {
                std::cerr << "virede-gateway: a role is " << RoleNames() << ", not '" << RoleText
                          << "'\n";
                return 64;
            }
        }
        if (*UserAdd || *UserPassword) {
            std::string Error;
            // Asked before the store is opened, so the store is not kept open while somebody
            // types.
            Password = NewPassword(PasswordStdin, Error);
            if (Password.empty()) {
                std::cerr << "virede-gateway: " << Error << "\n";
                return 1;
            }
        }
        try {
            const auto Store = OpenStore(Config.Store, Config.Gateway.Id);
            if (*AuditVerify) {
                const TAuditVerdict V = Store->VerifyAudit();
                // A broken chain is the answer to the question and goes to standard output; the
                // exit code 1 tells scripts.
                if (!V.Ok) {
                    std::cout << "audit chain broken at row " << V.BrokenId << ": " << V.Why
                              << "\n";
                    return 1;
                }
                std::cout << "audit chain ok ("
                          << Counted(static_cast<size_t>(V.Entries), "entry", "entries") << ")\n";
                return 0;
            }
            if (*UserList) {
                // One line for each operator, for example: desk1 desk enabled "Front desk". The
                // locked-until part appears only when LockedUntil is set.
                for (const TOperator &O : Store->Operators())
                    std::cout << O.Name << " " << O.Role << (O.Enabled ? " enabled" : " disabled")
                              << (O.LockedUntil.empty() ? "" : " locked-until=" + O.LockedUntil)
                              << " \"" << O.DisplayName << "\"\n";
                return 0;
            }
            if (*UserAdd) {
                TOperator New;
                New.Name = UserName;
                New.DisplayName = DisplayName;
                // Stores the name of the parsed role, not the text typed. Role has a value here,
                // since a failed parse returned above.
                New.Role = RoleName(*Role);
                // The store gets the hash only, never the password itself.
                Store->AddOperator(New, HashPassword(Password));
                std::cerr << "virede-gateway: operator '" << UserName << "' added as "
                          << RoleName(*Role) << "\n";
            } else if (*UserPassword) {
                Store->SetOperatorPassword(UserName, HashPassword(Password));
                std::cerr << "virede-gateway: the password of '" << UserName << "' is set\n";
            } else {
                // Only enable and disable reach this branch: the other subcommands were handled
                // above, and "user" demands exactly one.
                const bool Enable = static_cast<bool>(*UserEnable);
                Store->SetOperatorEnabled(UserName, Enable);
                std::cerr << "virede-gateway: operator '" << UserName << "' "
                          << (Enable ? "enabled" : "disabled") << "\n";
            }
            return 0;
        } catch (const std::exception &E) {
            std::cerr << "virede-gateway: " << E.what() << "\n";
            return 1;
        }
    }
    return RunService(Config);
}
