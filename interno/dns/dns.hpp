#pragma once
// Pointing the machine's DNS at the tunnel's resolver and undoing it, one applier per way the
// machine's /etc/resolv.conf is governed. A marker under /run records that DNS is pointed at the
// tunnel (and by which mode) so that a crashed connection can be undone by the next start.

#include <memory>
#include <string>
#include <vector>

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

// What may undo an applier's work behind its back while connected, for the connection's watch
// to follow.
struct Vigiado {
  std::vector<std::string> Arquivos;           // full paths
  std::vector<std::string> NomesNoBarramento;  // system-bus names of services that forget our settings on a restart
};

// What Aplicador::Reafirmar found, and so what it did.
enum class Reafirmacao {
  Nosso,      // still the tunnel's: nothing done
  Reescrito,  // undone by another program: the tunnel's DNS is in place again
  Adotado,    // another program's file, kept as the new backup and left in place
  Link,       // a symbolic link: not fought; the backup is dropped so the tear-down leaves it
};

// Points the machine's DNS at a resolver reached through an interface, keeps it there, and
// undoes it. Reverter is accepted when nothing was applied; the marker is written only once
// Aplicar has fully succeeded, and removed by Reverter even when the system program's undo
// failed, a failure Reverter then returns with what the program printed.
class Aplicador {
 public:
  virtual ~Aplicador() = default;
  virtual comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) = 0;
  // The mode this applier serves.
  virtual sistema::ModoDNS Modo() const = 0;
  virtual comum::Resultado<void> Reverter(const std::string& interface) = 0;

  // While applied: what to follow, and what to do when it changed. Reafirmar looks at the
  // machine afresh and puts the tunnel's DNS back if another program undid it; with
  // `reescrever` false (the caller is backing off from a fight) what the other program wrote
  // is only taken note of, by the appliers that can fight one. A failure comes back already
  // saying what happened, for the log.
  virtual Vigiado OQueVigiar(const std::string& interface) const = 0;
  virtual comum::Resultado<Reafirmacao> Reafirmar(const std::string& interface, const std::string& resolvedor,
                                                  bool reescrever) = 0;
  // The log line for a Reafirmar that put the tunnel's DNS back.
  virtual std::string Reposto(const std::string& interface) const = 0;
};

// The applier for `modo`: resolvconf and systemd-resolved run their programs through `exec`; the
// plain file is rewritten by the applier itself. ModoDesconhecido gives ErrModoNaoReconhecido.
comum::Resultado<std::unique_ptr<Aplicador>> Para(sistema::ModoDNS modo, comum::Executor exec,
                                                  const comum::Caminhos& caminhos);

// Where classic resolvconf keeps one record per interface while it runs.
inline const std::string DiretorioDoResolvconf = "/run/resolvconf/interface";
// The path of the interface's record there.
std::string RegistroResolvconf(const std::string& interface);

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
