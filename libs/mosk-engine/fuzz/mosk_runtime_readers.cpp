// Fuzz entry: the first byte picks the reader. Even: the "decoys.json" reader
// on the remaining bytes; every record must sit under its own path. Odd: the
// model answer reader (the model's output is untrusted); every word it lets
// through must be a vocabulary word that is not a special token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velk/mosk/decoys.h"
#include "velk/mosk/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const velk::mosk::DecoySet set = velk::mosk::parse_decoys(rest, "decoys.json");
    for (const auto& [path, record] : set.records) {
      if (record.path != path) std::abort();
    }
    return 0;
  }
  static const velk::mosk::TokenVocabulary vocabulary = velk::mosk::build_token_vocabulary();
  for (const std::string& word : velk::mosk::model_answer_words(rest, vocabulary)) {
    if (!vocabulary.id_of(word)) std::abort();
    for (std::string_view special : velk::mosk::kSpecialTokens) {
      if (word == special) std::abort();
    }
  }
  return 0;
}
