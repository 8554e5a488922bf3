#pragma once
// Pointing the machine's DNS at the tunnel's resolver and undoing it, one applier per way the
// machine's /etc/resolv.conf is governed. A marker under /run records that DNS is pointed at the
// tunnel (and by which mode) so that a crashed connection can be undone by the next start.

#include <memory>
#include <string>

#include "comum/caminhos.hpp"
#include "comum/comum.hpp"
#include "sistema/sistema.hpp"

namespace dns {

// The files are those of comum::Caminhos: the marker (the mode's text, no line end) at
// MarcadorDoDNS(), the plain-file applier's backup at BackupDoResolvConf(), and the resolver
// file itself at ResolvConf.

// The only failure of Para: the machine's DNS arrangement is not one we know how to change, so
// connecting is refused rather than leaving queries outside the tunnel. Returned unwrapped.
inline const comum::Erro ErrModoNaoReconhecido{
    "não reconheci como esta máquina resolve DNS; o Tangerina não vai conectar para não deixar suas "
    "consultas fora do túnel"};

// Points the machine's DNS at a resolver reached through an interface, and undoes it.
// Reverter is accepted when nothing was applied; the marker is written only once Aplicar has
// fully succeeded, and removed by Reverter even when the system program's undo failed.
class Aplicador {
 public:
  virtual ~Aplicador() = default;
  virtual comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) = 0;
  // The mode this applier serves.
  virtual sistema::ModoDNS Modo() const = 0;
  virtual comum::Resultado<void> Reverter(const std::string& interface) = 0;
};

// The applier for `modo`: resolvconf and systemd-resolved run their programs through `exec`; the
// plain file is rewritten by the applier itself. ModoDesconhecido gives ErrModoNaoReconhecido.
comum::Resultado<std::unique_ptr<Aplicador>> Para(sistema::ModoDNS modo, comum::Executor exec,
                                                  const comum::Caminhos& caminhos);

// Keeping DNS pointed at the tunnel while connected, when another program changed it behind our
// back. The daemon calls these when it sees the change; each one looks at the machine afresh.

// Where classic resolvconf keeps one record per interface while it runs.
inline const std::string DiretorioDoResolvconf = "/run/resolvconf/interface";
// The path of the interface's record there.
std::string RegistroResolvconf(const std::string& interface);

// What /etc/resolv.conf turned out to hold (plain-file mode).
enum class EstadoDoResolvConf {
  Nosso,      // still the tunnel's: nothing done
  Reescrito,  // another program's file (kept as the new backup) or none: the tunnel's written again
  Adotado,    // another program's file, kept as the new backup and left in place
  Link,       // a symbolic link: not fought; the backup is dropped so the tear-down leaves it
};
// Looks at /etc/resolv.conf while the plain-file applier holds it. What another program wrote is
// what the tear-down must restore, so it replaces the backup (written beside it and renamed into
// place); then, when `reescrever`, the tunnel's file is written again.
comum::Resultado<EstadoDoResolvConf> ReafirmarArquivo(const comum::Caminhos& caminhos, const std::string& resolvedor,
                                                      bool reescrever);

// After systemd-resolved restarted and forgot the link: the routing domain "~." first, then the
// server, so no query can go to another link's server in between.
comum::Resultado<void> ReafirmarResolved(const comum::Executor& exec, const std::string& interface,
                                         const std::string& resolvedor);

struct Pendencia {
  sistema::ModoDNS Modo = sistema::ModoDesconhecido;  // when nothing is pending, or the marker is unreadable
  bool Pendente = false;
};

// Whether an earlier connection left DNS pointed at the tunnel, and by which mode: the one the
// marker names (its text trimmed) when it can be read, ModoDesconhecido when it names none; the
// plain file when only its backup is there (a stop between the backup and the marker); otherwise
// nothing pending.
Pendencia ModoPendente(const comum::Caminhos& caminhos);

}  // namespace dns
