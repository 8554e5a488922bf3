#pragma once
// Watching the machine while connected: the kernel's link and route events, files being written,
// replaced or removed, and systemd-resolved coming back after a restart. The package only tells
// what happened; the daemon decides what to do about it.
//
// Nothing here polls. The watcher sleeps in one poll() on the descriptors of what it follows and
// wakes only when one of them has something to say (or when it is asked to stop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "comum/comum.hpp"

namespace vigia {

// A link appeared, changed or disappeared (RTM_NEWLINK, RTM_DELLINK).
struct Enlace {
  bool Removido = false;
  int Indice = 0;
  std::string Nome;  // empty when the message did not carry it
  bool Ativo = false;  // administratively up
  bool operator==(const Enlace&) const = default;
};

// A route appeared, changed or disappeared (RTM_NEWROUTE, RTM_DELROUTE), IPv4 or IPv6.
struct Rota {
  bool Removida = false;
  int Familia = 0;            // AF_INET or AF_INET6
  std::uint32_t Tabela = 0;   // RTA_TABLE when present, else the header's table
  unsigned Prefixo = 0;       // length of the destination prefix; 0 for a default route
  unsigned Tipo = 0;          // RTN_UNICAST, RTN_LOCAL, ...
  std::string Destino;        // text form; empty for a default route
  std::string Gateway;        // text form; empty when there is none
  int Saida = 0;              // output interface index; 0 when none
  std::uint32_t Metrica = 0;  // RTA_PRIORITY
  bool operator==(const Rota&) const = default;
};

// A routing rule appeared or disappeared (RTM_NEWRULE, RTM_DELRULE), IPv4 or IPv6.
struct Regra {
  bool Removida = false;
  int Familia = 0;              // AF_INET or AF_INET6
  std::uint32_t Prioridade = 0;  // FRA_PRIORITY; 0 when not carried
  std::uint32_t Tabela = 0;     // FRA_TABLE when present, else the header's table
  std::uint32_t Marca = 0;      // FRA_FWMARK; 0 when none
  bool operator==(const Regra&) const = default;
};

using Mensagem = std::variant<Enlace, Rota, Regra>;

// The link, route and rule messages found in a buffer of netlink messages as the kernel sends them.
// Every length is checked against the buffer: a truncated message, one with a malformed
// attribute and any message type not listed above are skipped, never half read.
std::vector<Mensagem> Decodificar(std::span<const std::uint8_t> dados);

// One nftables notification (the kernel's NFNLGRP_NFTABLES group): an object of a table was
// added, changed or deleted, or a transaction ended (NFT_MSG_NEWGEN, which names who made it).
struct EventoNft {
  int Tipo = 0;                 // NFT_MSG_*
  int Familia = 0;              // NFPROTO_* of the table
  std::string Tabela;           // the table the object belongs to; empty when not carried
  std::string Programa;         // NFT_MSG_NEWGEN only: the committing process's name, when carried
  std::uint32_t Pid = 0;        // NFT_MSG_NEWGEN only: the committing thread's id, 0 when not carried
  bool operator==(const EventoNft&) const = default;
};

// The nftables messages of a buffer, with the same checks as Decodificar; messages of other
// netfilter subsystems are skipped.
std::vector<EventoNft> DecodificarNftables(std::span<const std::uint8_t> dados);

// An nftables table, named as the kernel names it.
struct TabelaNft {
  int Familia = 0;  // NFPROTO_INET, ...
  std::string Nome;
};

// The routes of the main table for a family (AF_INET or AF_INET6), asked of the kernel.
comum::Resultado<std::vector<Rota>> RotasPrincipais(int familia);

// The routing rules of a family, asked of the kernel.
comum::Resultado<std::vector<Regra>> Regras(int familia);

// The name of an interface index in this network namespace, or empty.
std::string NomeDaInterface(int indice);

// What to follow.
struct Opcoes {
  bool Rede = true;                   // link, route and routing rule events, IPv4 and IPv6
  std::vector<std::string> Arquivos;  // full paths: written, renamed over, created or removed
  // Well-known names on the system bus whose taking by a new owner (a service starting or
  // restarting) is news; a service that forgets our settings when it restarts is one.
  std::vector<std::string> NomesNoBarramento;
  std::optional<TabelaNft> Tabela;    // someone else's changes to this nftables table
  // A batch with only `Tique` set comes this often; zero for never. The clock starts at Abrir.
  std::chrono::milliseconds Intervalo{0};
};

// One wake-up's worth of news, gathered over a short moment so that a burst (a link going down
// takes its routes with it) is handled once.
struct Ocorrencias {
  bool Rede = false;                       // some link or route changed (or events were lost)
  // A routing rule changed, or a route of a table other than main and local (or events were
  // lost): what the main table says of home may be the same, but a table of ours may be gone.
  bool Roteamento = false;
  std::vector<std::string> EnlacesRemovidos;  // names of links that disappeared
  std::vector<std::string> Arquivos;       // the watched paths that changed
  std::vector<std::string> NomesQueVoltaram;  // followed bus names that found a new owner, each once
  std::vector<std::string> Avisos;         // something stopped being followed, for the log
  // What other processes did to the followed table, in words for the log, each once; the
  // processes that committed those changes, when the kernel named them. This process's own
  // transactions are not news.
  std::vector<std::string> MudancasNaTabela;
  std::vector<std::string> QuemMudouATabela;
  bool TabelaIncerta = false;  // nftables notifications were lost: the table must be read afresh
  bool Tique = false;          // the interval went by
  bool Despertado = false;     // the moment asked for with Despertar came
  bool Vazia() const {
    return !Rede && !Roteamento && EnlacesRemovidos.empty() && Arquivos.empty() && NomesQueVoltaram.empty() && Avisos.empty() &&
           MudancasNaTabela.empty() && !TabelaIncerta && !Tique && !Despertado;
  }
};

// Where a batch of news comes from: the kernel and the files (Vigia), or a test's script.
class Fonte {
 public:
  virtual ~Fonte() = default;
  // What could not be followed, in Portuguese, for the log.
  virtual const std::vector<std::string>& Avisos() const = 0;
  // Hands each batch to `ao`, on the caller's thread, until Parar is called or `ao` returns
  // false.
  virtual void Rodar(const std::function<bool(const Ocorrencias&)>& ao) = 0;
  // From any thread; idempotent.
  virtual void Parar() = 0;
  virtual bool Parado() const = 0;
  // Asks for one batch with `Despertado` at `quando` (or at once, when it has passed), news or
  // not; a later call replaces an earlier one. From any thread. This is how a reaction waits
  // without sleeping: its retry is a timer of the loop, which keeps reading news meanwhile.
  virtual void Despertar(std::chrono::steady_clock::time_point quando) = 0;
};

class Vigia final : public Fonte {
 public:
  // Opens what `opcoes` asks for. What cannot be followed is reported by Avisos (one text each)
  // and left out; only a watcher that can follow nothing at all fails.
  static comum::Resultado<std::unique_ptr<Vigia>> Abrir(const Opcoes& opcoes);
  ~Vigia() override;
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

  const std::vector<std::string>& Avisos() const override { return avisos_; }

  // Waits for events and hands each batch to `ao`. While `ao` runs, new events wait in the kernel.
  void Rodar(const std::function<bool(const Ocorrencias&)>& ao) override;

  // Ends Rodar, which returns after the batch it may be handling.
  void Parar() override;
  bool Parado() const override;
  void Despertar(std::chrono::steady_clock::time_point quando) override;

  // The descriptors behind it; only the package's own files see inside.
  struct Estado;

 private:
  explicit Vigia(std::unique_ptr<Estado> estado);
  bool lerRede(Ocorrencias& o);
  bool lerArquivos(Ocorrencias& o);
  bool lerBarramento(Ocorrencias& o);
  bool lerNftables(Ocorrencias& o);
  std::optional<std::chrono::steady_clock::time_point> proximoDespertar() const;
  bool tomarDespertar(std::chrono::steady_clock::time_point agora);

  std::unique_ptr<Estado> e_;
  std::vector<std::string> avisos_;
};

}  // namespace vigia
