// The plain-file applier: the resolver file (/etc/resolv.conf) is replaced while the tunnel is
// up, and what was there before the first application, a symbolic link included, is kept in the
// backup and put back byte for byte by Reverter.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "dns/interno.hpp"

namespace dns {
namespace {

// The target text stored in the link at `caminho`, or nothing when it is no link.
std::optional<std::string> lerLink(const std::string& caminho) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(caminho.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The header is one line whose target is read back trimmed: a target with a line feed, or with
// blanks at either end, would come back as a different link.
bool cabeNoCabecalho(std::string_view alvo) {
  return alvo.find('\n') == std::string_view::npos && comum::Aparar(alvo) == alvo;
}

// The temporary file beside the resolver file, with exactly mode 0644 and the contents on disk.
comum::Resultado<void> escreverTemporario(const std::string& caminho, std::string_view conteudo) {
  return comum::EscreverArquivoNovo(caminho, conteudo, 0644);
}

}  // namespace

std::string conteudoAplicado(const comum::Caminhos& caminhos, const std::string& resolvedor) {
  return fmt::format(
      "# escrito pelo Tangerina enquanto a VPN está ligada\n"
      "# o arquivo anterior está em {}\n"
      "nameserver {}\n",
      caminhos.BackupDoResolvConf(), resolvedor);
}

std::optional<std::string> alvoDoCabecalho(std::string_view linha) {
  if (!linha.starts_with(PrefixoDoCabecalho)) return std::nullopt;
  return std::string(comum::Aparar(linha.substr(PrefixoDoCabecalho.size())));
}

comum::Resultado<void> escreverResolvConf(const comum::Caminhos& caminhos, std::string_view conteudo) {
  const std::string& resolvConf = caminhos.ResolvConf;
  const std::string temporario = caminhos.ResolvConfTemporario();
  if (comum::EhLink(resolvConf) && ::unlink(resolvConf.c_str()) != 0) {
    return comum::Falha(comum::Erro::Envolver("remover o link do resolv.conf",
                                              comum::ErroDoSistema("remove", resolvConf, errno)));
  }
  if (auto r = escreverTemporario(temporario, conteudo); !r) {
    return comum::Falha(comum::Erro::Envolver("escrever o resolv.conf", r.error()));
  }
  if (::rename(temporario.c_str(), resolvConf.c_str()) != 0) {
    int codigo = errno;
    ::unlink(temporario.c_str());
    return comum::Falha(comum::Erro::Envolver(
        "trocar o resolv.conf", comum::ErroDoSistema("rename", temporario + " " + resolvConf, codigo)));
  }
  return {};
}

comum::Resultado<void> arquivo::Aplicar(const std::string&, const std::string& resolvedor) {
  const std::string& resolvConf = caminhos_.ResolvConf;
  const std::string caminhoDoBackup = caminhos_.BackupDoResolvConf();
  if (auto r = comum::CriarDiretorio(caminhos_.Configuracao, 0700); !r) return r;

  // An existing backup holds the state from before the first application (perhaps of a run
  // that crashed): it is never overwritten. Only a backup that is plainly absent is made anew.
  bool backupFeitoAgora = false;
  bool eraLink = false;
  struct stat st {};
  if (::stat(caminhoDoBackup.c_str(), &st) != 0 && errno == ENOENT) {
    std::string atual;
    if (auto lido = comum::LerArquivo(resolvConf)) {
      atual = std::move(*lido);
    } else if (!comum::FalhouCom(lido.error(), ENOENT)) {
      return comum::Falha(comum::Erro::Envolver("ler o resolv.conf atual", lido.error()));
    }
    std::string backup;
    if (auto alvo = lerLink(resolvConf)) {
      if (!cabeNoCabecalho(*alvo)) {
        return comum::Falhar(
            fmt::format("o resolv.conf é um link para {}, que não daria para recriar igual depois; nada foi mudado",
                        comum::citar(*alvo)));
      }
      backup = fmt::format("{}{}\n", PrefixoDoCabecalho, *alvo);
      eraLink = true;
    }
    backup += atual;
    if (auto r = comum::SubstituirArquivo(caminhoDoBackup, backup, 0600); !r) {
      return comum::Falha(comum::Erro::Envolver("guardar o resolv.conf original", r.error()));
    }
    backupFeitoAgora = true;
  }

  if (auto r = escreverResolvConf(caminhos_, conteudoAplicado(caminhos_, resolvedor)); !r) {
    // Once the link is gone the backup is the only record of its target: keep it, so that
    // Reverter (and ModoPendente after a restart) can still put the link back.
    bool linkPerdido = eraLink && !comum::EhLink(resolvConf);
    if (backupFeitoAgora && !linkPerdido) (void)comum::RemoverSeExistir(caminhoDoBackup);
    return r;
  }
  return marcar(caminhos_, sistema::ModoArquivo);
}

comum::Resultado<void> arquivo::Reverter(const std::string&) {
  const std::string& resolvConf = caminhos_.ResolvConf;
  const std::string caminhoDoBackup = caminhos_.BackupDoResolvConf();
  auto backup = comum::LerArquivo(caminhoDoBackup);
  if (!backup) {
    if (comum::FalhouCom(backup.error(), ENOENT)) return desmarcar(caminhos_);
    return comum::Falha(backup.error());
  }
  std::string_view conteudo = *backup;
  std::string_view primeira = conteudo.substr(0, conteudo.find('\n'));
  if (auto alvo = alvoDoCabecalho(primeira)) {
    (void)::unlink(resolvConf.c_str());
    if (::symlink(alvo->c_str(), resolvConf.c_str()) != 0) {
      return comum::Falha(comum::Erro::Envolver(
          "recriar o link do resolv.conf", comum::ErroDoSistema("symlink", *alvo + " " + resolvConf, errno)));
    }
  } else if (auto r = escreverResolvConf(caminhos_, conteudo); !r) {
    return r;
  }
  // The backup goes only once /etc/resolv.conf is back, and the marker last, so a revert that
  // stops part-way can simply be repeated.
  if (auto r = comum::RemoverSeExistir(caminhoDoBackup); !r) return r;
  return desmarcar(caminhos_);
}

}  // namespace dns
