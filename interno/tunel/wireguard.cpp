// Loading the private key and the one peer into "wg-tg". The key reaches `wg` through a file,
// so the file lives only from its rename into place until `wg setconf` has read it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "tunel/passos.hpp"

namespace tunel {

namespace {

// Deletes the configuration file when the call ends, whichever way it ends.
struct ApagarAoSair {
  const std::string& caminho;
  ~ApagarAoSair() { (void)comum::RemoverSeExistir(caminho); }
};

// The value goes into a line of the file; a line feed in it would add keys or peers of the
// sender's choosing, so control characters are refused. The value itself is never quoted
// back: one of them is the private key.
comum::Resultado<void> conferirValor(std::string_view chave, std::string_view valor) {
  for (unsigned char c : valor) {
    if (c < 0x20 || c == 0x7f) {
      return comum::Falhar(fmt::format("configuração do túnel inválida: caractere de controle em {}", chave));
    }
  }
  return {};
}

// The address the escape route protects, with the endpoint's port. Letting `wg` resolve the
// host name itself could pick another of the name's addresses, one the escape route does not
// cover, and the tunnel would route its own packets into itself.
std::string endpointResolvido(const Config& cfg) {
  return cfg.IPDoEndpoint ? cfg.IPDoEndpoint->ComPorta(cfg.Endpoint.porta) : cfg.Endpoint.Texto();
}

// Made afresh with mode 0600, so neither the mode nor the owner of a leftover carries over to
// a file holding the private key; a half-written one is removed. It lives only until `wg` has
// read it, so it is not forced to disk.
comum::Resultado<void> gravarTemporario(const std::string& caminho, std::string_view texto) {
  return comum::EscreverArquivoNovo(caminho, texto, 0600, comum::Durabilidade::Passageiro);
}

}  // namespace

std::string CaminhoDaConf(const comum::Caminhos& caminhos) {
  return caminhos.Configuracao + "/" + Interface + ".conf";
}

comum::Resultado<void> configurarWireGuard(const Ambiente& amb, const Config& cfg) {
  std::string endpoint = endpointResolvido(cfg);
  for (auto [chave, valor] : {std::pair<std::string_view, std::string_view>{"PrivateKey", cfg.ChavePrivada.Ver()},
                              {"PublicKey", cfg.ChavePublicaServidor},
                              {"Endpoint", endpoint}}) {
    if (auto ok = conferirValor(chave, valor); !ok) return ok;
  }

  if (auto ok = comum::CriarDiretorio(amb.caminhos.Configuracao, 0700); !ok) return ok;

  // The text holds the key: wiped once written.
  const comum::Segredo texto(fmt::format(
      "[Interface]\n"
      "PrivateKey = {}\n"
      "\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "Endpoint = {}\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "PersistentKeepalive = 25\n",
      cfg.ChavePrivada.Ver(), cfg.ChavePublicaServidor, endpoint));

  const std::string conf = CaminhoDaConf(amb.caminhos);
  const std::string temporario = conf + ".novo";
  if (auto ok = gravarTemporario(temporario, texto.Ver()); !ok) {
    return comum::Falha(comum::Erro::Envolver("gravar a configuração do túnel", ok.error()));
  }

  ApagarAoSair apagar{conf};
  if (::rename(temporario.c_str(), conf.c_str()) != 0) {
    int codigo = errno;
    ::unlink(temporario.c_str());
    return comum::Falha(
        comum::Erro::Envolver("gravar a configuração do túnel", comum::ErroDoSistema("rename", conf, codigo)));
  }

  auto r = amb.exec("", "wg", {"setconf", Interface, conf});
  if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("configurar o WireGuard na interface", *r.erro));
  return {};
}

}  // namespace tunel
