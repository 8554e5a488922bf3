#pragma once
// The daemon's log (the client does not log): one line per event on standard error (the
// journal under systemd), each "tangerinad: YYYY/MM/DD HH:MM:SS message".

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace comum {

// Writes one whole line, so lines of different tasks never mix. Line breaks and other control
// characters inside the message are written as escapes (\n, \r, \x1b): one event, one line.
void registrarLinha(std::string_view mensagem);

template <class... A>
void registrar(fmt::format_string<A...> formato, A&&... args) {
  registrarLinha(fmt::format(formato, std::forward<A>(args)...));
}

}  // namespace comum
