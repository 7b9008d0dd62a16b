// The pre-execution port on Windows: fltLib.dll loaded by name when a
// connection is asked for, its three exports looked up by name. The library
// and a port handle, once opened, stay open until the process ends.
#include "win_text.h"

#include <string>

#include "velk/platform/preexec_port.h"

namespace velk::platform {
namespace {

using ConnectFn = HRESULT(WINAPI*)(LPCWSTR, DWORD, LPCVOID, WORD, LPSECURITY_ATTRIBUTES, HANDLE*);
using GetMessageFn = HRESULT(WINAPI*)(HANDLE, void*, DWORD, LPOVERLAPPED);
using ReplyFn = HRESULT(WINAPI*)(HANDLE, void*, DWORD);

struct FilterLibrary {
  ConnectFn connect = nullptr;
  GetMessageFn get_message = nullptr;
  ReplyFn reply = nullptr;
};

template <class F>
F export_of(HMODULE lib, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
}

class WinPreExecConnection final : public PreExecConnection {
 public:
  WinPreExecConnection(FilterLibrary lib, HANDLE port) : lib_(lib), port_(port) {}
  // The handle is deliberately not closed: the driver keeps its side of the
  // connection for the life of the process.
  ~WinPreExecConnection() override = default;

  Status get_message(std::span<std::uint8_t> buffer) override {
    const HRESULT hr = lib_.get_message(port_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
    if (FAILED(hr)) return err("FilterGetMessage failed: HRESULT " + std::to_string(static_cast<long>(hr)));
    return {};
  }
  void reply(std::span<const std::uint8_t> message) override {
    (void)lib_.reply(port_, const_cast<std::uint8_t*>(message.data()), static_cast<DWORD>(message.size()));
  }

 private:
  FilterLibrary lib_;
  HANDLE port_;
};

class WinPreExecPort final : public PreExecPort {
 public:
  Result<std::unique_ptr<PreExecConnection>> connect(std::u16string_view port_name) override {
    HMODULE lib = ::LoadLibraryW(L"fltLib.dll");
    if (lib == nullptr) return err("library missing: fltLib.dll could not be loaded");
    FilterLibrary f;
    f.connect = export_of<ConnectFn>(lib, "FilterConnectCommunicationPort");
    f.get_message = export_of<GetMessageFn>(lib, "FilterGetMessage");
    f.reply = export_of<ReplyFn>(lib, "FilterReplyMessage");
    if (f.connect == nullptr || f.get_message == nullptr || f.reply == nullptr)
      return err("library missing: fltLib.dll lacks a filter communication export");
    const std::wstring name(port_name.begin(), port_name.end());
    HANDLE port = nullptr;
    const HRESULT hr = f.connect(name.c_str(), 0, nullptr, 0, nullptr, &port);
    if (FAILED(hr) || port == nullptr || port == INVALID_HANDLE_VALUE)
      return err("FilterConnectCommunicationPort failed: HRESULT " + std::to_string(static_cast<long>(hr)));
    return std::unique_ptr<PreExecConnection>(new WinPreExecConnection(f, port));
  }
};

}  // namespace

template <>
PreExecPort& host_instance<PreExecPort>() {
  static WinPreExecPort port;
  return port;
}

}  // namespace velk::platform
