#pragma once
// The daemon's settings: /etc/tangerinad.conf, a conffile of the package with "chave=valor"
// lines and "#" comments, read at start and on reload. Every setting is off by default, so a
// machine without the file, or with the file as shipped, behaves as if there were none.
//
// A bad line is reported with its number and skipped, and a bad value never leaves the machine
// less protected than the file asks: a BloqueioSempre that cannot be read counts as "sim".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/comum.hpp"

namespace ajustes {

inline const std::string Caminho = "/etc/tangerinad.conf";
// Far beyond any settings file written by hand; a bigger one is not one.
inline constexpr std::size_t TamanhoMaximo = 64 * 1024;

// The service the blocked policy lets our client reach, from an http(s) URL.
struct EnderecoDaApi {
  std::string Url;          // as the client calls it, without a trailing "/"
  std::string Host;         // a name in lower case, or an address without brackets
  std::uint16_t Porta = 0;  // the URL's port, or the scheme's own

  // The host as an address, when the URL names one (then no lookup is needed).
  std::optional<comum::Endereco> Literal() const;

  bool operator==(const EnderecoDaApi&) const = default;
};

// "https://name[:port][/path]" or "http://…", the host a DNS name or an address (IPv6 in
// brackets). Refused: other schemes, user information, a query or fragment, blanks, control
// or non-ASCII characters (a name outside ASCII is written in its ASCII form), a name the
// resolver would read as something else.
comum::Resultado<EnderecoDaApi> LerApi(std::string_view url);
// The client's built-in service.
EnderecoDaApi ApiPadrao();

struct Ajustes {
  // Blocked whenever not connected: from early boot, after "desconectar", after a failed
  // connection, while the daemon is stopped.
  bool BloqueioSempre = false;
  // Every start of the daemon connects with the stored connection, even without the wish.
  bool ConectarAoIniciar = false;
  EnderecoDaApi Api = ApiPadrao();

  // Whether the machine starts blocked, before any network comes up: always-on blocking asks
  // for it, and so does connecting at start, or the boot would send traffic in the clear
  // until the tunnel is up.
  bool BloqueioNoBoot() const { return BloqueioSempre || ConectarAoIniciar; }

  bool operator==(const Ajustes&) const = default;
};

// The settings a text asks for, and one message per line that was not taken as written, each
// beginning "linha N: ".
struct Leitura {
  Ajustes ajustes;
  std::vector<std::string> avisos;
};
Leitura Interpretar(std::string_view texto);

// Reads the file at `caminho` and logs each message of `Interpretar`, prefixed by the path.
// No file is no settings: the defaults. A file that is a symbolic link, not a regular file,
// unreadable, bigger than TamanhoMaximo or not UTF-8 is refused with one log line, and
// `ultimosBons` stay; with none yet (the first reading at start), the defaults with
// BloqueioSempre on, since the refused file may have asked for it.
Ajustes Carregar(const std::string& caminho, const std::optional<Ajustes>& ultimosBons);

}  // namespace ajustes
