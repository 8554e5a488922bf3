// Keeping DNS on the tunnel while connected: what each applier follows, and how it puts the
// tunnel's DNS back after another program changed it behind our back.

#include <cerrno>

#include <fmt/format.h>

#include "dns/interno.hpp"

namespace dns {

std::string RegistroResolvconf(const std::string& interface) {
  return DiretorioDoResolvconf + "/" + nomeResolvconf(interface);
}

// systemd-resolved's name on the system bus; a new owner means it (re)started.
Vigiado resolved::OQueVigiar(const std::string&) const {
  return {.Arquivos = {}, .NomesNoBarramento = {"org.freedesktop.resolve1"}};
}

comum::Resultado<Reafirmacao> resolved::Reafirmar(const std::string& interface, const std::string& resolvedor, bool) {
  const auto falhou = [](const char* passo, const comum::Erro& erro) {
    return comum::Falha(
        comum::Erro::Envolver("o systemd-resolved reiniciou e não consegui configurar de novo o DNS do túnel",
                              comum::Erro::Envolver(passo, erro)));
  };
  auto dominio = exec_("", "resolvectl", {"domain", interface, "~."});
  if (!dominio.Ok()) return falhou("resolvectl domain", *dominio.erro);
  auto dns = exec_("", "resolvectl", {"dns", interface, resolvedor});
  if (!dns.Ok()) return falhou("resolvectl dns", *dns.erro);
  return Reafirmacao::Reescrito;
}

std::string resolved::Reposto(const std::string& interface) const {
  return fmt::format("o systemd-resolved reiniciou; configurei de novo o DNS do túnel em {}", interface);
}

Vigiado resolvconf::OQueVigiar(const std::string& interface) const {
  return {.Arquivos = {RegistroResolvconf(interface)}, .NomesNoBarramento = {}};
}

comum::Resultado<Reafirmacao> resolvconf::Reafirmar(const std::string& interface, const std::string& resolvedor, bool) {
  if (comum::HaAlgoEm(RegistroResolvconf(interface))) return Reafirmacao::Nosso;
  if (auto ok = Aplicar(interface, resolvedor); !ok) {
    return comum::Falha(
        comum::Erro::Envolver("o registro do túnel no resolvconf sumiu e não consegui pô-lo de volta", ok.error()));
  }
  return Reafirmacao::Reescrito;
}

std::string resolvconf::Reposto(const std::string&) const {
  return "o registro do túnel no resolvconf sumiu; pus de volta";
}

Vigiado arquivo::OQueVigiar(const std::string&) const {
  return {.Arquivos = {caminhos_.ResolvConf}, .NomesNoBarramento = {}};
}

comum::Resultado<Reafirmacao> arquivo::Reafirmar(const std::string&, const std::string& resolvedor, bool reescrever) {
  const auto falhou = [&](const comum::Erro& erro) {
    return comum::Falha(comum::Erro::Envolver(
        fmt::format("não consegui pôr o DNS do túnel de volta no {}", caminhos_.ResolvConf), erro));
  };
  const std::string backup = caminhos_.BackupDoResolvConf();
  if (comum::EhLink(caminhos_.ResolvConf)) {
    // A resolver manager took over. The old file would undo its work at the tear-down, so the
    // backup goes (the marker stays, so a crash is still cleaned up).
    if (auto r = comum::RemoverSeExistir(backup); !r) return falhou(r.error());
    return Reafirmacao::Link;
  }
  auto atual = comum::LerArquivo(caminhos_.ResolvConf);
  if (!atual && !comum::FalhouCom(atual.error(), ENOENT)) {
    return falhou(comum::Erro::Envolver("ler o resolv.conf atual", atual.error()));
  }
  if (atual) {
    if (*atual == conteudoAplicado(caminhos_, resolvedor)) return Reafirmacao::Nosso;
    if (auto r = comum::CriarDiretorio(caminhos_.Configuracao, 0700); !r) return falhou(r.error());
    if (auto r = comum::SubstituirArquivo(backup, *atual, 0600); !r) {
      return falhou(comum::Erro::Envolver("guardar o resolv.conf novo", r.error()));
    }
  }
  // A file that was only removed leaves the backup as it was: nobody wrote anything new.
  if (!reescrever) return Reafirmacao::Adotado;
  if (auto r = escreverResolvConf(caminhos_, conteudoAplicado(caminhos_, resolvedor)); !r) return falhou(r.error());
  return Reafirmacao::Reescrito;
}

std::string arquivo::Reposto(const std::string&) const {
  return fmt::format(
      "outro programa mexeu no {}; guardei o que ele escreveu para devolver ao desconectar e escrevi "
      "de novo o do túnel",
      caminhos_.ResolvConf);
}

}  // namespace dns
