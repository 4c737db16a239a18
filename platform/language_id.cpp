#include "platform/language_id.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

struct Language {
    const char* code;  // ISO 639-1
    uint16_t primary;
};

// Primary language identifiers.
constexpr Language kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0a}, {"fi", 0x0b}, {"fr", 0x0c},
    {"he", 0x0d}, {"hu", 0x0e}, {"is", 0x0f}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14}, {"nn", 0x14}, {"pl", 0x15}, {"pt", 0x16},
    {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1a}, {"sr", 0x1a}, {"bs", 0x1a}, {"sk", 0x1b},
    {"sq", 0x1c}, {"sv", 0x1d}, {"th", 0x1e}, {"tr", 0x1f}, {"ur", 0x20}, {"id", 0x21},
    {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
    {"fa", 0x29}, {"vi", 0x2a}, {"hy", 0x2b}, {"eu", 0x2d}, {"mk", 0x2f}, {"af", 0x36},
    {"ka", 0x37}, {"hi", 0x39}, {"ms", 0x3e}, {"kk", 0x3f}, {"sw", 0x41}, {"gl", 0x56},
};

struct Territory {
    const char* locale;  // language_TERRITORY
    uint16_t id;
};

// Identifiers whose sub-language is not simply the default one.
constexpr Territory kTerritories[] = {
    {"ar_SA", 0x0401}, {"ar_IQ", 0x0801}, {"ar_EG", 0x0c01}, {"ar_LY", 0x1001}, {"ar_DZ", 0x1401},
    {"ar_MA", 0x1801}, {"ar_TN", 0x1c01}, {"ar_OM", 0x2001}, {"ar_YE", 0x2401}, {"ar_SY", 0x2801},
    {"ar_JO", 0x2c01}, {"ar_LB", 0x3001}, {"ar_KW", 0x3401}, {"ar_AE", 0x3801}, {"ar_BH", 0x3c01},
    {"ar_QA", 0x4001}, {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0c04}, {"zh_SG", 0x1004},
    {"zh_MO", 0x1404}, {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0c07}, {"de_LU", 0x1007},
    {"de_LI", 0x1407}, {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0c09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1c09}, {"en_JM", 0x2009}, {"en_BZ", 0x2809},
    {"en_TT", 0x2c09}, {"en_ZW", 0x3009}, {"en_PH", 0x3409}, {"en_IN", 0x4009}, {"en_MY", 0x4409},
    {"en_SG", 0x4809}, {"es_ES", 0x0c0a}, {"es_MX", 0x080a}, {"es_GT", 0x100a}, {"es_CR", 0x140a},
    {"es_PA", 0x180a}, {"es_DO", 0x1c0a}, {"es_VE", 0x200a}, {"es_CO", 0x240a}, {"es_PE", 0x280a},
    {"es_AR", 0x2c0a}, {"es_EC", 0x300a}, {"es_CL", 0x340a}, {"es_UY", 0x380a}, {"es_PY", 0x3c0a},
    {"es_BO", 0x400a}, {"es_SV", 0x440a}, {"es_HN", 0x480a}, {"es_NI", 0x4c0a}, {"es_PR", 0x500a},
    {"es_US", 0x540a}, {"fr_FR", 0x040c}, {"fr_BE", 0x080c}, {"fr_CA", 0x0c0c}, {"fr_CH", 0x100c},
    {"fr_LU", 0x140c}, {"fr_MC", 0x180c}, {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"nl_NL", 0x0413},
    {"nl_BE", 0x0813}, {"nb_NO", 0x0414}, {"no_NO", 0x0414}, {"nn_NO", 0x0814}, {"pt_BR", 0x0416},
    {"pt_PT", 0x0816}, {"ro_RO", 0x0418}, {"ro_MD", 0x0818}, {"ru_RU", 0x0419}, {"ru_MD", 0x0819},
    {"hr_HR", 0x041a}, {"hr_BA", 0x101a}, {"sr_RS", 0x241a}, {"sr_ME", 0x301a}, {"bs_BA", 0x141a},
    {"sv_SE", 0x041d}, {"sv_FI", 0x081d}, {"ur_PK", 0x0420}, {"ur_IN", 0x0820}, {"ms_MY", 0x043e},
    {"ms_BN", 0x083e}, {"ko_KR", 0x0412}, {"ja_JP", 0x0411}, {"th_TH", 0x041e}, {"pl_PL", 0x0415},
    {"be_BY", 0x0423}, {"uk_UA", 0x0422}, {"tr_TR", 0x041f}, {"el_GR", 0x0408}, {"cs_CZ", 0x0405},
};

}  // namespace

uint16_t LangIdFromPosixLocale(std::string_view name) {
    // language[_territory][.codeset][@modifier]
    name = name.substr(0, name.find_first_of(".@"));
    const std::string_view language = name.substr(0, name.find('_'));
    const Language* lang = nullptr;
    for (const Language& l : kLanguages) {
        if (language == l.code) lang = &l;
    }
    if (!lang) return 0;
    for (const Territory& t : kTerritories) {
        if (name == t.locale) return t.id;
    }
    return static_cast<uint16_t>(0x0400 | lang->primary);
}

uint16_t UserDefaultLangId() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value && *value) return LangIdFromPosixLocale(value);
    }
    return 0;
}

}  // namespace platform
