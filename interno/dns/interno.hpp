#pragma once
// The package's own pieces, declared here so that its tests can reach them. Other packages use
// dns.hpp only.

#include <optional>
#include <string>
#include <string_view>

#include "dns/dns.hpp"

namespace dns {

// systemd-resolved, driven by resolvectl.
class resolved final : public Aplicador {
 public:
  explicit resolved(comum::Executor exec) : exec_(std::move(exec)) {}
  comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) override;
  sistema::ModoDNS Modo() const override { return sistema::ModoResolved; }
  comum::Resultado<void> Reverter(const std::string& interface) override;

 private:
  comum::Executor exec_;
};

// A classic resolvconf, which assembles /etc/resolv.conf from per-interface records.
class resolvconf final : public Aplicador {
 public:
  explicit resolvconf(comum::Executor exec) : exec_(std::move(exec)) {}
  comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) override;
  sistema::ModoDNS Modo() const override { return sistema::ModoResolvconf; }
  comum::Resultado<void> Reverter(const std::string& interface) override;

 private:
  comum::Executor exec_;
};

// A plain /etc/resolv.conf that nobody manages: replaced while applied, with what was there
// (a symbolic link included) kept in the backup and put back by Reverter.
class arquivo final : public Aplicador {
 public:
  comum::Resultado<void> Aplicar(const std::string& interface, const std::string& resolvedor) override;
  sistema::ModoDNS Modo() const override { return sistema::ModoArquivo; }
  comum::Resultado<void> Reverter(const std::string& interface) override;
};

comum::Resultado<void> marcar(sistema::ModoDNS modo);
comum::Resultado<void> desmarcar();

// The interface's record in resolvconf: "tun." followed by the interface name.
std::string nomeResolvconf(const std::string& interface);

// The first line of the backup when /etc/resolv.conf was a symbolic link; the link's target
// follows it, then a line feed.
inline constexpr std::string_view PrefixoDoCabecalho = "# tangerina: isto era um link para ";
// Written beside /etc/resolv.conf and renamed over it.
inline const std::string CaminhoTemporarioDoResolvConf = "/etc/.resolv.conf.tangerina";

// What /etc/resolv.conf holds while the plain-file applier has it.
std::string conteudoAplicado(const std::string& resolvedor);

// Replaces /etc/resolv.conf with `conteudo` (a symbolic link there is removed first, its target
// left alone).
comum::Resultado<void> escreverResolvConf(std::string_view conteudo);

// The link target a header line records, or nothing when `linha` is no header.
std::optional<std::string> alvoDoCabecalho(std::string_view linha);

}  // namespace dns
