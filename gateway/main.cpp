// virede-gateway: the command line.  See docs/gateway/CONFIGURATION.md.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Config.h"
#include "Service.h"
#include "StartChecks.h"
#include "Tokens.h"

namespace {

std::string Counted(size_t N, const char *One, const char *Many) {
    return std::to_string(N) + " " + (N == 1 ? One : Many);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace virede::gateway;
    CLI::App App{"virede-gateway: every door controller's events stored once, with a REST API, "
                 "an event stream, MQTT and a web page"};
    std::string ConfigFile;
    bool CheckOnly = false;
    App.add_option("--config", ConfigFile, "the configuration file (TOML)");
    App.add_flag("--check-config", CheckOnly,
                 "check the configuration file and every file it names, and exit (0 or 1)");
    App.set_version_flag("--version", std::string("virede-gateway ") + VIREDE_GATEWAY_VERSION);
    CLI::App *Token = App.add_subcommand("token", "manage API tokens");
    Token->require_subcommand(1);
    const std::string NameHelp = std::string("the token's name (") + TokenNameRule + ")";
    CLI::App *New = Token->add_subcommand("new", "add a token and print it once");
    std::string TokenName;
    bool ReadOnly = false;
    New->add_option("NAME", TokenName, NameHelp)->required();
    New->add_flag("--read-only", ReadOnly, "the token may only read (GET)");
    CLI::App *List = Token->add_subcommand("list", "list the tokens' names and rights (rw or ro)");
    CLI::App *Revoke = Token->add_subcommand(
        "revoke", "take a token out of the token file (a running gateway drops it on SIGHUP)");
    Revoke->add_option("NAME", TokenName, NameHelp)->required();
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
    if (!Loaded.Config) {
        std::cerr << "virede-gateway: " << Loaded.Error->Text() << "\n";
        return 1;
    }
    const TConfig &Config = *Loaded.Config;
    if (CheckOnly) {
        // The start makes the same checks and says the same.
        const TStartCheck Check = CheckStart(Config);
        for (const std::string &W : Check.Warnings) std::cerr << "virede-gateway: warning: " << W << "\n";
        for (const std::string &E : Check.Errors) std::cerr << "virede-gateway: " << E << "\n";
        if (!Check.Errors.empty()) return 1;
        std::cout << "configuration ok: " << Counted(Config.Controllers.size(), "controller", "controllers")
                  << " on " << Counted(Config.Links.size(), "link", "links") << "\n";
        return 0;
    }
    if (*Token) {
        TTokenFile Tokens(Config.Auth.Tokens);
        std::string Error;
        if (!Tokens.Load(Error)) {
            std::cerr << "virede-gateway: " << Error << "\n";
            return 1;
        }
        if (*List) {
            for (const TPrincipal &P : Tokens.List())
                std::cout << P.Name << (P.ReadOnly ? " ro" : " rw") << "\n";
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
        struct stat Before {};
        const bool Existed = ::stat(Config.Auth.Tokens.c_str(), &Before) == 0;
        const auto Text = Tokens.Add(TokenName, ReadOnly, Error);
        if (!Text) {
            std::cerr << "virede-gateway: " << Error << "\n";
            return 1;
        }
        if (Existed && (Before.st_mode & 0777) != 0600) {
            char Mode[8];
            std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Before.st_mode & 07777));
            std::cerr << "virede-gateway: warning: the token file " << Config.Auth.Tokens.string()
                      << " had mode " << Mode << " and now has 0600";
            if (Before.st_mode & 022) std::cerr << "; other users could write it: check its lines";
            std::cerr << "\n";
        }
        std::cout << *Text << std::endl;
        return 0;
    }
    return RunService(Config);
}
