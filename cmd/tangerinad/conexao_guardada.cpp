/*
 * Reads and writes the files that let a connection outlive the process: the private key, the
 * connection parameters and a marker for the wish to be connected. Functions hold no state of
 * their own and report failure through the returned result, often with the text shown to the user.
 * A connection attempt reads the parameters and the private key; the marker is later tested by the
 * start-up code to decide on reconnecting.
 */
#include "conexao_guardada.hpp"

#include <string.h>

#include <sys/stat.h>
#include <cerrno>

#include <fmt/ranges.h>

#include "comum/registro.hpp"

namespace tangerinad {

// A failure here is only logged, so callers go on to the read or write, which reports its own
// error.
void apertarConfiguracao(const comum::Caminhos& caminhos) {
  auto mudancas = comum::ApertarDiretorio(caminhos.Configuracao, 0, 0);
  if (!mudancas) {
    comum::registrar("não consegui fechar as permissões de {}: {}", caminhos.Configuracao, mudancas.error().Texto());
  } else if (!mudancas->empty()) {
    comum::registrar("permissões fechadas: {}", fmt::join(*mudancas, "; "));
  }
}

comum::Resultado<std::string> garantirChave(const comum::Caminhos& caminhos, const Maquina& maquina) {
  if (auto r = comum::CriarDiretorio(caminhos.Configuracao, 0700); !r) return comum::Falha(r.error());
  apertarConfiguracao(caminhos);
  const std::string caminhoChave = caminhos.Chave();

  struct stat st {};
  // Only ENOENT leads to a new key. Any other stat failure falls through to the read below, so a
  // key that exists but cannot be examined is not replaced.
  if (::stat(caminhoChave.c_str(), &st) != 0 && errno == ENOENT) {
    auto gerada = maquina.rodar({}, "wg", {"genkey"}, {.descartarErroPadrao = true});
    if (!gerada.Ok()) {
      comum::Apagar(gerada.saida);
      return comum::Falhar("wg genkey falhou");
    }
    // Written beside the key file (0600 from the moment it exists), flushed and renamed into
    // place: a crash or a full disk never leaves a truncated key behind that would make every
    // later request fail.
    auto escrita = comum::SubstituirArquivo(caminhoChave, gerada.saida, 0600);
    // The output is the private key itself, so it is wiped before the write's result is checked,
    // covering both outcomes.
    comum::Apagar(gerada.saida);
    if (!escrita) return comum::Falha(escrita.error());
  }

  auto privada = comum::LerArquivo(caminhoChave);
  if (!privada) return comum::Falha(privada.error());
  // The private key goes in as input, not as an argument, which would show in the process list.
  auto publica = maquina.rodar(*privada, "wg", {"pubkey"}, {.descartarErroPadrao = true});
  comum::Apagar(*privada);
  std::string chave(comum::Aparar(publica.saida));
  // An empty answer with status 0 would hand the client an empty key to register.
  if (!publica.Ok() || chave.empty()) return comum::Falhar("wg pubkey falhou");
  return chave;
}

comum::Resultado<void> gravarConexao(const comum::Caminhos& caminhos, const protocolo::Conexao& conexao) {
  if (auto r = comum::CriarDiretorio(caminhos.Configuracao, 0700); !r) return r;
  const std::string caminhoConexao = caminhos.Conexao();
  return comum::SubstituirArquivo(caminhoConexao, comum::json::Codificar(conexao), 0600, caminhoConexao + ".novo");
}

comum::Resultado<protocolo::Conexao> lerConexao(const comum::Caminhos& caminhos) {
  apertarConfiguracao(caminhos);
  auto texto = comum::LerArquivo(caminhos.Conexao());
  if (!texto) {
    if (comum::FalhouCom(texto.error(), ENOENT)) {
      return comum::Falhar(
          "este computador ainda não tem uma conexão guardada. Rode `tangerina conectar` com a sua conta");
    }
    return comum::Falha(comum::Erro::Envolver("ler a configuração da conexão", texto.error()));
  }
  auto conexao = comum::json::Decodificar<protocolo::Conexao>(*texto);
  if (!conexao) {
    return comum::Falhar("a configuração guardada está corrompida; rode `tangerina conectar` para regravá-la");
  }
  // Valid JSON may still lack values. An empty Servidor passes here, and formats are left to
  // validarConexao in the caller.
  if (conexao->Endpoint.empty() || conexao->EnderecoInterno.empty() || conexao->Resolvedor.empty() ||
      conexao->ChavePublicaServidor.empty()) {
    return comum::Falhar("a configuração guardada está incompleta; rode `tangerina conectar` para regravá-la");
  }
  return *conexao;
}

comum::Resultado<void> marcarVontade(const comum::Caminhos& caminhos, bool queriaConectado) {
  if (!queriaConectado) return comum::RemoverSeExistir(caminhos.Vontade());
  if (auto ok = comum::CriarDiretorio(caminhos.Execucao, 0700); !ok) return ok;
  // The start-up code tests only that the file exists, not its content.
  return comum::SubstituirArquivo(caminhos.Vontade(), "1", 0600);
}

comum::Resultado<comum::Segredo> lerChavePrivada(const comum::Caminhos& caminhos) {
  auto lida = comum::LerArquivo(caminhos.Chave());
  if (!lida) return comum::Falha(lida.error());
  // The trimmed copy must be taken before the wipe below clears its source.
  comum::Segredo chave{std::string(comum::Aparar(*lida))};
  comum::Apagar(*lida);
  return chave;
}

}  // namespace tangerinad
