/*
 * Holds a constant table of language codes with their names and finds entries in it by code.
 * Callers take a view of the table from whisper_languages and can hand it, or another list of the
 * same type, to find_by_code.
 */
#include "config/whisper_languages.hpp"

#include <array>

namespace parlox::config {
namespace {

// The size is part of the type: an entry too many does not compile, but one too few leaves an
// empty pair at the end, which a search for an empty code would match. Change the number together
// with the entries. The views point at string literals, so copies of an entry stay valid.
constexpr std::array<LanguageName, 100> kLanguages = {{
    {"en", "English"},    {"zh", "Chinese"},     {"de", "German"},         {"es", "Spanish"},
    {"ru", "Russian"},    {"ko", "Korean"},      {"fr", "French"},         {"ja", "Japanese"},
    {"pt", "Portuguese"}, {"tr", "Turkish"},     {"pl", "Polish"},         {"ca", "Catalan"},
    {"nl", "Dutch"},      {"ar", "Arabic"},      {"sv", "Swedish"},        {"it", "Italian"},
    {"id", "Indonesian"}, {"hi", "Hindi"},       {"fi", "Finnish"},        {"vi", "Vietnamese"},
    {"he", "Hebrew"},     {"uk", "Ukrainian"},   {"el", "Greek"},          {"ms", "Malay"},
    {"cs", "Czech"},      {"ro", "Romanian"},    {"da", "Danish"},         {"hu", "Hungarian"},
    {"ta", "Tamil"},      {"no", "Norwegian"},   {"th", "Thai"},           {"ur", "Urdu"},
    {"hr", "Croatian"},   {"bg", "Bulgarian"},   {"lt", "Lithuanian"},     {"la", "Latin"},
    {"mi", "Maori"},      {"ml", "Malayalam"},   {"cy", "Welsh"},          {"sk", "Slovak"},
    {"te", "Telugu"},     {"fa", "Persian"},     {"lv", "Latvian"},        {"bn", "Bengali"},
    {"sr", "Serbian"},    {"az", "Azerbaijani"}, {"sl", "Slovenian"},      {"kn", "Kannada"},
    {"et", "Estonian"},   {"mk", "Macedonian"},  {"br", "Breton"},         {"eu", "Basque"},
    {"is", "Icelandic"},  {"hy", "Armenian"},    {"ne", "Nepali"},         {"mn", "Mongolian"},
    {"bs", "Bosnian"},    {"kk", "Kazakh"},      {"sq", "Albanian"},       {"sw", "Swahili"},
    {"gl", "Galician"},   {"mr", "Marathi"},     {"pa", "Punjabi"},        {"si", "Sinhala"},
    {"km", "Khmer"},      {"sn", "Shona"},       {"yo", "Yoruba"},         {"so", "Somali"},
    {"af", "Afrikaans"},  {"oc", "Occitan"},     {"ka", "Georgian"},       {"be", "Belarusian"},
    {"tg", "Tajik"},      {"sd", "Sindhi"},      {"gu", "Gujarati"},       {"am", "Amharic"},
    {"yi", "Yiddish"},    {"lo", "Lao"},         {"uz", "Uzbek"},          {"fo", "Faroese"},
    {"ht", "Haitian Creole"}, {"ps", "Pashto"},  {"tk", "Turkmen"},        {"nn", "Nynorsk"},
    {"mt", "Maltese"},    {"sa", "Sanskrit"},    {"lb", "Luxembourgish"},  {"my", "Myanmar"},
    {"bo", "Tibetan"},    {"tl", "Tagalog"},     {"mg", "Malagasy"},       {"as", "Assamese"},
    {"tt", "Tatar"},      {"haw", "Hawaiian"},   {"ln", "Lingala"},        {"ha", "Hausa"},
    {"ba", "Bashkir"},    {"jw", "Javanese"},    {"su", "Sundanese"},      {"yue", "Cantonese"},
}};

}  // namespace

// The table has static storage, so the span may be kept for as long as the program runs.
std::span<const LanguageName> whisper_languages() { return kLanguages; }

// A linear scan without case folding or prefix matching: "haw" finds Hawaiian, while "EN" and
// "en-US" find nothing. The pair is returned by value, but its views still refer to the characters
// the list's entry refers to.
std::optional<LanguageName> find_by_code(std::span<const LanguageName> list, std::string_view code) {
    for (const LanguageName& l : list) {
        if (l.code == code) return l;
    }
    return std::nullopt;
}

}  // namespace parlox::config
