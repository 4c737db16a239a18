#include "bootstrapper/installer_command_line.h"

namespace Bootstrapper {

InstallerCommandLine::InstallerCommandLine() {
    RegisterOption("agentdir", &options.agentdir);
    RegisterOption("agenterror", &options.agenterror);
    RegisterOption("tarndir", &options.tarndir);
    RegisterOption("clientdir", &options.clientdir);
    RegisterOption("crashdelay", &options.crashdelay);
    RegisterOption("error", &options.error);
    RegisterOption("forceupdate", &options.forceupdate);
    RegisterOption("game", &options.game);
    RegisterOption("gamepath", &options.gamepath);
    RegisterOption("lang", &options.locale);
    RegisterOption("patchurl", &options.patchurl);
    RegisterOption("setupdir", &options.setupdir);
    RegisterOption("selectlang", &options.selectlang);
    RegisterOption("usesystemlang", &options.usesystemlang);
    RegisterOption("transport", &options.transport);
    cmdver = RegisterOption("cmdver", &options.cmdver);
    elevated = RegisterOption("elevated", &options.elevated);
    locale = RegisterOption("locale", &options.locale);
    mediadir = RegisterOption("mediadir", &options.mediadir);
    metadata = RegisterOption("metadata", &options.metadata);
    mode = RegisterOption("mode", &options.mode);
    processpath = RegisterOption("processpath", &options.processpath);
    region = RegisterOption("region", &options.region);
    session = RegisterOption("session", &options.session);
    tomepath = RegisterOption("tomepath", &options.tomepath);
    installpath = RegisterOption("installpath", &options.installpath);
}

InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other)
    : InstallerCommandLine() {
    options = other.options;
    for (const auto& entry : other.present) present[entry.first] = known.at(entry.first);
    others = other.others;
}

InstallerCommandLine& GetInstallerCommandLine() {
    static InstallerCommandLine* commandLine = new InstallerCommandLine;  // read until exit
    return *commandLine;
}

}  // namespace Bootstrapper
