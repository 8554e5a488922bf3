#pragma once
// The package's own pieces, declared here so that its tests can reach them. Other packages use
// dns.hpp only.

#include <optional>
#include <string>
#include <string_view>

#include "dns/dns.hpp"

namespace dns {

// systemd-resolved, driven by resolvectl. It forgets the link when it restarts: the routing
// domain "~." is then set first, then the server, so no query can go to another link's server
// in between. It fights nobody, so Reafirmar always sets both.
class resolved final : public Aplicador {
 public:
  resolved(comum::Executor exec, comum::Caminhos caminhos) : exec_(std::move(exec)), caminhos_(std::move(caminhos)) {}
  comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) override;
  sistema::ModoDNS Modo() const override { return sistema::ModoResolved; }
  comum::Resultado<void> Reverter(const std::string& interface) override;
  Vigiado OQueVigiar(const std::string& interface) const override;
  comum::Resultado<Reafirmacao> Reafirmar(const std::string& interface, const std::string& resolvedor,
                                          bool reescrever) override;
  std::string Reposto(const std::string& interface) const override;

 private:
  comum::Executor exec_;
  comum::Caminhos caminhos_;
};

// A classic resolvconf, which assembles /etc/resolv.conf from per-interface records; the
// tunnel's record is added again when it vanished.
class resolvconf final : public Aplicador {
 public:
  resolvconf(comum::Executor exec, comum::Caminhos caminhos) : exec_(std::move(exec)), caminhos_(std::move(caminhos)) {}
  comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) override;
  sistema::ModoDNS Modo() const override { return sistema::ModoResolvconf; }
  comum::Resultado<void> Reverter(const std::string& interface) override;
  Vigiado OQueVigiar(const std::string& interface) const override;
  comum::Resultado<Reafirmacao> Reafirmar(const std::string& interface, const std::string& resolvedor,
                                          bool reescrever) override;
  std::string Reposto(const std::string& interface) const override;

 private:
  comum::Executor exec_;
  comum::Caminhos caminhos_;
};

// A plain /etc/resolv.conf that nobody manages: replaced while applied, with what was there
// (a symbolic link included) kept in the backup and put back by Reverter. When another program
// rewrites it while applied, what that program wrote is what the tear-down must restore, so it
// replaces the backup (written beside it and renamed into place); then, when `reescrever`, the
// tunnel's file is written again. A link put there is left to whoever made it.
class arquivo final : public Aplicador {
 public:
  explicit arquivo(comum::Caminhos caminhos) : caminhos_(std::move(caminhos)) {}
  comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) override;
  sistema::ModoDNS Modo() const override { return sistema::ModoArquivo; }
  comum::Resultado<void> Reverter(const std::string& interface) override;
  Vigiado OQueVigiar(const std::string& interface) const override;
  comum::Resultado<Reafirmacao> Reafirmar(const std::string& interface, const std::string& resolvedor,
                                          bool reescrever) override;
  std::string Reposto(const std::string& interface) const override;

 private:
  comum::Caminhos caminhos_;
};

comum::Resultado<void> marcar(const comum::Caminhos& caminhos, sistema::ModoDNS modo);
comum::Resultado<void> desmarcar(const comum::Caminhos& caminhos);

// The outcome of a system program's undo: its failure with what it printed, for the log.
comum::Resultado<void> desfeito(std::string_view programa, const comum::Execucao& r);

// The interface's record in resolvconf: "tun." followed by the interface name.
std::string nomeResolvconf(const std::string& interface);

// The first line of the backup when /etc/resolv.conf was a symbolic link; the link's target
// follows it, then a line feed.
inline constexpr std::string_view PrefixoDoCabecalho = "# tangerina: isto era um link para ";
// What the resolver file holds while the plain-file applier has it.
std::string conteudoAplicado(const comum::Caminhos& caminhos, const std::string& resolvedor);

// Replaces the resolver file with `conteudo`, through a file written beside it and renamed over
// it (a symbolic link there is removed first, its target left alone).
comum::Resultado<void> escreverResolvConf(const comum::Caminhos& caminhos, std::string_view conteudo);

// The link target a header line records, or nothing when `linha` is no header.
std::optional<std::string> alvoDoCabecalho(std::string_view linha);

}  // namespace dns
