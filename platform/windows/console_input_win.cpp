// Standard input as a console: GetFileType and GetConsoleMode tell a console
// from a file or pipe; the line is read with ReadConsoleW and handed on in
// UTF-8.
#include "win_text.h"

#include <iterator>
#include <optional>
#include <string>

#include "velk/platform/console_input.h"

namespace velk::platform {
namespace {

class WinConsoleInput final : public ConsoleInput {
 public:
  bool stdin_is_terminal() override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
    if (::GetFileType(in) != FILE_TYPE_CHAR) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(in, &mode) != 0;
  }

  std::optional<std::string> read_hidden_line(std::size_t max_bytes, const std::function<void()>& prompt) override {
    const auto show = [&prompt] {
      if (prompt) prompt();
    };
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &saved)) {
      show();
      return std::nullopt;
    }
    if (!::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
      (void)::SetConsoleMode(in, saved);
      show();
      return std::nullopt;
    }
    // Echo is off: only now is the person asked to type.
    show();
    std::optional<std::string> line = read_line(max_bytes);
    (void)::SetConsoleMode(in, saved);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE) (void)::WriteFile(err, "\n", 1, &written, nullptr);
    return line;
  }

  std::optional<std::string> read_line(std::size_t max_bytes) override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring line;
    bool any = false;
    wchar_t buf[256];
    for (;;) {
      DWORD got = 0;
      if (!::ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr)) return std::nullopt;
      if (got == 0) break;
      any = true;
      bool ended = false;
      for (DWORD i = 0; i < got; ++i) {
        if (buf[i] == L'\n') {
          ended = true;
          break;
        }
        // Each UTF-16 unit gives at most 3 UTF-8 bytes: keep no more units
        // than the bound can take; the text is cut to the bound below.
        if (line.size() < max_bytes) line.push_back(buf[i]);
      }
      if (ended) break;
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    std::string out = win::narrow(line);
    if (out.size() > max_bytes) {
      std::size_t cut = max_bytes;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
    }
    return out;
  }
};

}  // namespace

template <>
ConsoleInput& host_instance<ConsoleInput>() {
  static WinConsoleInput instance;
  return instance;
}

}  // namespace velk::platform
