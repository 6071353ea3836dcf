// virede-gateway: the command line.  See docs/gateway/CONFIGURATION.md.
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Config.h"
#include "Service.h"
#include "Tokens.h"

// Parses the arguments, loads the configuration, then does one of three things: reports the check,
// adds a token or runs the service. Exit codes set here are 0 for done, 1 for a configuration or
// token failure and 64 for wrong usage; otherwise RunService gives the code.
int main(int argc, char **argv) {
    using namespace virede::gateway;
    CLI::App App{"virede-gateway: every door controller's events stored once, with a REST API, "
                 "an event stream, MQTT and a web page"};
    std::string ConfigFile;
    bool CheckOnly = false;
    App.add_option("--config", ConfigFile, "the configuration file (TOML)");
    App.add_flag("--check-config", CheckOnly, "check the configuration file and exit (0 or 1)");
    App.set_version_flag("--version", std::string("virede-gateway ") + VIREDE_GATEWAY_VERSION);
    CLI::App *Token = App.add_subcommand("token", "manage API tokens");
    // A bare "token" is thus a usage error and never falls through to starting the service.
    Token->require_subcommand(1);
    CLI::App *New = Token->add_subcommand("new", "add a token and print it once");
    std::string TokenName;
    bool ReadOnly = false;
    New->add_option("NAME", TokenName, "the token's name (letters, digits, - and _)")->required();
    New->add_flag("--read-only", ReadOnly, "the token may only read (GET)");
    try {
        App.parse(argc, argv);
    } catch (const CLI::ParseError &E) {
        // --help and --version end here with 0, a usage error with 64 (EX_USAGE).
        return App.exit(E) == 0 ? 0 : 64;
    }

    if (ConfigFile.empty()) {
        std::cerr << "virede-gateway: --config FILE is required\n";
        return 64;
    }
    const TConfigResult Loaded = LoadConfig(ConfigFile);
    // Error is read only when there is no Config; everything below relies on Config being set.
    if (!Loaded.Config) {
        std::cerr << "virede-gateway: " << Loaded.Error->Text() << "\n";
        return 1;
    }
    // Tested before the subcommand, so --check-config together with "token new" adds no token.
    if (CheckOnly) {
        std::cout << "configuration ok: " << Loaded.Config->Controllers.size() << " controllers on "
                  << Loaded.Config->Links.size() << " links\n";
        return 0;
    }
    if (*New) {
        TTokenFile Tokens(Loaded.Config->Auth.Tokens);
        std::string Error;
        // A failed load with an empty Error is no reason to stop: Add still runs. Only a failure
        // with a message ends here.
        if (!Tokens.Load(Error) && !Error.empty()) {
            std::cerr << "virede-gateway: " << Error << "\n";
            return 1;
        }
        const auto Text = Tokens.Add(TokenName, ReadOnly, Error);
        if (!Text) {
            std::cerr << "virede-gateway: " << Error << "\n";
            return 1;
        }
        // Only the token goes to standard output, while errors go to standard error, so a script
        // can capture it.
        std::cout << *Text << std::endl;
        return 0;
    }
    return RunService(*Loaded.Config);
}
