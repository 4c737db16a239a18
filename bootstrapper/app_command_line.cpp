#include "bootstrapper/app_command_line.h"

namespace Bootstrapper {

AppCommandLine::AppCommandLine()
    : gamepath(RegisterOption("gamepath", &values.gamepath)),
      game(RegisterOption("game", &values.game)),
      installlocale(RegisterOption("installlocale", &values.installlocale)),
      installregion(RegisterOption("installregion", &values.installregion)),
      majorinstallver(RegisterOption("majorinstallver", &values.majorinstallver)),
      diskinstall(RegisterOption("diskinstall", &values.diskinstall)),
      encrypted(RegisterOption("encrypted", &values.encrypted)),
      install(RegisterOption("install", &values.install)),
      torrentinstall(RegisterOption("torrentinstall", &values.torrentinstall)),
      runonstartup(RegisterOption("runonstartup", &values.runonstartup)),
      setlanguage(RegisterOption("setlanguage", &values.setlanguage)),
      setregion(RegisterOption("setregion", &values.setregion)),
      detectedRegion(RegisterOption("detected-region", &values.detectedRegion)),
      detectedCountry(RegisterOption("detected-country", &values.detectedCountry)),
      tomepath(RegisterOption("tomepath", &values.tomepath)) {}

}  // namespace Bootstrapper
