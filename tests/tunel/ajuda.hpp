#pragma once
// Helpers for the tunnel's tests. The tunnel is handed the places of a directory standing for /
// (apoio::caminhosNaRaiz) and runners that only record, so these tests change nothing of the
// machine's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apoio/apoio.hpp"
#include "tunel/passos.hpp"

namespace tunel {

// The private parts a test needs: its own runners, and the inner steps on their own.
struct AcessoDeTeste {
  static Tunel Fazer(std::string gateway, std::string dev, Executor exec) {
    Tunel t = Novo(std::move(gateway), std::move(dev), apoio::caminhosNaRaiz());
    t.exec = exec;
    t.execDns = exec;
    // The firewall has its own seam: by default it accepts everything and holds nothing, so
    // these tests never reach the kernel's tables and the recorded commands are `ip` and `wg`.
    t.nft = [](const std::string&) -> comum::Resultado<std::string> { return std::string(); };
    // No link of ours exists on the test's machine unless the test says so.
    t.existeEnlace = [](const std::string&) { return false; };
    return t;
  }
  static void TrocarNft(Tunel& t, bloqueio::Nft nft) { t.nft = std::move(nft); }
  static void TrocarEnlaces(Tunel& t, std::function<bool(const std::string&)> existe) { t.existeEnlace = std::move(existe); }
  static comum::Resultado<void> rotaEscape(Tunel& t, const comum::Endereco& ip, bool adicionar) {
    return tunel::rotaEscape(t.ambiente(), t.Gateway(), t.SaidaDev(), ip, adicionar);
  }
  static comum::Resultado<void> configurarWireGuard(Tunel& t, const Config& cfg) {
    return tunel::configurarWireGuard(t.ambiente(), cfg);
  }
};

}  // namespace tunel

namespace ajuda {

namespace fs = std::filesystem;

using namespace apoio;

// The places the tunnel is given.
inline const comum::Caminhos caminhos = caminhosNaRaiz();

// The connection the tests raise: a named endpoint already resolved to 203.0.113.7.
inline tunel::Config configuracao() {
  return {comum::Segredo(std::string("cPrivadaDeTesteAAAAAAAAAAAAAAAAAAAAAAAAAAA=")),
          "sPublicaDoServidorBBBBBBBBBBBBBBBBBBBBBBBBB=",
          endpoint("vpn-sp.exemplo.com.br:51820"),
          enderecos("10.8.0.2/32"),
          endereco("10.8.0.1"),
          endereco("203.0.113.7")};
}

// A scripted failure: what the program printed and the runner's error.
struct Falha {
  std::string saida;
  comum::Erro erro;
};

// A recording Executor: every command as one line "program arg arg...", failures scripted by
// exact line, and what `wg setconf` found on disk at the moment it ran.
class Gravador {
 public:
  std::vector<std::string> comandos;
  std::map<std::string, Falha> falhas;
  // What a successful command prints, by exact line.
  std::map<std::string, std::string> saidas;
  // The configuration file's bytes, as the tool would read them, and the state around it.
  std::optional<std::string> confLido;
  bool temporarioExistia = false;
  unsigned modoConf = 0;
  unsigned modoDiretorio = 0;

  void Falhar(const std::string& linha, std::string saida = "RTNETLINK answers: Operation not supported\n") {
    falhas.insert_or_assign(linha, Falha{std::move(saida), comum::Erro("exit status 2")});
  }
  const comum::Erro& ErroDe(const std::string& linha) const { return falhas.at(linha).erro; }

  tunel::Executor Executor() {
    return [this](std::string_view entrada, const std::string& programa, const std::vector<std::string>& args) {
      std::string linha = programa;
      for (const auto& a : args) linha += " " + a;
      if (!entrada.empty()) linha += " <<" + std::string(entrada);
      comandos.push_back(linha);
      if (programa == "wg" && !args.empty() && args[0] == "setconf" && args.size() == 3) {
        confLido = ler(args[2]);
        temporarioExistia = existe(args[2] + ".novo");
        modoConf = modo(args[2]);
        modoDiretorio = modo(fs::path(args[2]).parent_path());
      }
      comum::Execucao r;
      if (auto s = saidas.find(linha); s != saidas.end()) r.saida = s->second;
      if (auto f = falhas.find(linha); f != falhas.end()) {
        r.saida = f->second.saida;
        r.erro = f->second.erro;
      }
      return r;
    };
  }
};

// A recording firewall seam: every batch handed to the kernel, in order, and a scripted refusal
// for the batch that begins with a given text.
class GravadorDeNft {
 public:
  std::vector<std::string> lotes;
  std::string recusarInicio;  // a batch beginning with this is refused (empty: none)
  comum::Erro recusa{"o kernel recusou a regra \"add table inet tangerina\": Operation not permitted"};
  bool tabela = false;        // whether "the kernel" holds our table

  bloqueio::Nft Nft() {
    return [this](const std::string& lote) -> comum::Resultado<std::string> {
      lotes.push_back(lote);
      if (!recusarInicio.empty() && lote.starts_with(recusarInicio)) return comum::Falha(recusa);
      if (lote == bloqueio::LoteDeConsulta()) return tabela ? "table inet filtro\ntable inet tangerina\n" : "";
      if (lote == bloqueio::LoteDeRemocao()) {
        tabela = false;
      } else {
        tabela = true;
      }
      return std::string();
    };
  }
};

// Every test starts from a machine with nothing applied, and a PATH of our own (so whether
// wireguard-go is "installed" is the test's choice).
class Raiz : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    pathAntes_ = p ? p : "";
    limpar();
  }
  // Back to nothing applied; a test with several cases calls it before each.
  void limpar() {
    recomecarRaiz();
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", pathAntes_.c_str(), 1); }

  // Puts a program of that name on PATH; the recording runner never starts it.
  void instalar(const std::string& programa) {
    std::string caminho = bin + "/" + programa;
    escrever(caminho, "#!/bin/sh\nexit 0\n");
    ::chmod(caminho.c_str(), 0755);
  }

  const std::string bin = raizTemporaria() + "/run/bin-teste";
  std::string pathAntes_;
};

}  // namespace ajuda
