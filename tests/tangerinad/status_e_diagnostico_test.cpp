// The "status" and "diagnostico" answers and the byte count from `wg`, inside the sandbox with
// a fake `wg` on PATH and a resolv.conf of our own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "apoio/apoio.hpp"
#include "comum/comum.hpp"
#include "servico.hpp"
#include "status.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path bin = "/run/teste-status-bin";
const fs::path registroDoWg = "/run/teste-status-wg.log";

void escrever(const fs::path& caminho, const std::string& conteudo) {
  fs::create_directories(caminho.parent_path());
  std::ofstream(caminho, std::ios::binary | std::ios::trunc) << conteudo;
}

void programa(const std::string& nome, const std::string& corpo) {
  escrever(bin / nome, "#!/bin/sh\n" + corpo + "\n");
  fs::permissions(bin / nome, fs::perms::owner_all);
}

// A `wg` that records its arguments and then runs `corpo`.
void wgFalso(const std::string& corpo) {
  programa("wg", "echo \"$@\" >> " + registroDoWg.string() + "\n" + corpo);
}

std::string registro() {
  return comum::LerArquivo(registroDoWg).value_or("");
}

class StatusEDiagnostico : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apoio::naCaixa()) GTEST_FAIL() << "este teste muda /etc e /run: rode-o dentro de tests/caixa/caixa";
    const char* p = std::getenv("PATH");
    pathAntes_ = p ? p : "";
    fs::remove_all(bin);
    fs::remove(registroDoWg);
    fs::create_directories(bin);
    // Kept aside and put back: other tests of this program share the sandbox.
    fs::remove_all(guardado);
    fs::create_directories(guardado);
    if (fs::exists(fs::symlink_status("/etc/resolv.conf")))
      fs::copy("/etc/resolv.conf", guardado / "resolv.conf", fs::copy_options::copy_symlinks);
    fs::remove("/etc/resolv.conf");
    escrever("/etc/resolv.conf", "nameserver 192.168.0.1\n");
    // Only our programs: the machine's own wg, modinfo or resolvectl must not count.
    ::setenv("PATH", bin.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", pathAntes_.c_str(), 1);
    fs::remove("/etc/resolv.conf");
    if (fs::exists(fs::symlink_status(guardado / "resolv.conf")))
      fs::copy(guardado / "resolv.conf", "/etc/resolv.conf", fs::copy_options::copy_symlinks);
    fs::remove_all(guardado);
  }

  const fs::path guardado = "/run/teste-status-guardado";

  std::string pathAntes_;
};

TEST_F(StatusEDiagnostico, StatusLogoAoIniciar) {
  wgFalso("echo k 5 5");
  tangerinad::Servico servico;
  auto r = servico.status();
  EXPECT_EQ(comum::json::Codificar(r),
            R"({"versao":1,"ok":true,"situacao":"desligado","modo_dns":"resolv.conf direto"})");
  EXPECT_EQ(registro(), "");

  // The mode is read afresh on every request.
  escrever("/etc/resolv.conf", "nameserver 127.0.0.53\n");
  EXPECT_EQ(servico.status().ModoDNS, "systemd-resolved");
}

TEST_F(StatusEDiagnostico, SegundosTruncadosEServidor) {
  wgFalso("exit 1");
  tangerinad::Servico servico;
  {
    auto e = servico.estado.Travar();
    e->Trocar(protocolo::Situacao::ComProblema, "São Paulo 1");
    // 59.5 s: truncated it is 59, rounded it would be 60; half a second of room for a slow run.
    e->desde = std::chrono::steady_clock::now() - 59500ms;
  }
  auto r = servico.status();
  EXPECT_EQ(r.DesdeSegundos, 59);
  EXPECT_EQ(r.Situacao, "com problema");
  EXPECT_EQ(r.Servidor, "São Paulo 1");
}

TEST_F(StatusEDiagnostico, WgSoRodaQuandoConectado) {
  wgFalso("printf 'chavepublicadopar=\\t12345\\t678\\n'");
  tangerinad::Servico servico;
  for (auto s : {protocolo::Situacao::Desligado, protocolo::Situacao::Conectando, protocolo::Situacao::Desligando,
                 protocolo::Situacao::ComProblema}) {
    {
      auto e = servico.estado.Travar();
      e->Trocar(s, "x");
    }
    EXPECT_EQ(servico.status().RecebidoBytes, 0) << protocolo::Texto(s);
    EXPECT_EQ(registro(), "") << protocolo::Texto(s);
  }
  {
    auto e = servico.estado.Travar();
    e->Trocar(protocolo::Situacao::Conectado, "Rio");
  }
  auto r = servico.status();
  EXPECT_EQ(r.RecebidoBytes, 12345);
  EXPECT_EQ(registro(), "show wg-tg transfer\n");
  EXPECT_EQ(comum::json::Codificar(r), R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"Rio",)"
                                       R"("modo_dns":"resolv.conf direto","recebido_bytes":12345})");

  // Connected, but nothing received or no tool: the key is left out.
  wgFalso("echo 'k 0 99'");
  EXPECT_EQ(comum::json::Codificar(servico.status()).find("recebido_bytes"), std::string::npos);
  fs::remove(bin / "wg");
  EXPECT_EQ(comum::json::Codificar(servico.status()).find("recebido_bytes"), std::string::npos);
}

// The answer copies the situation at once and asks `wg` without holding its lock: answers run side
// by side, and nothing that changes the situation waits for a slow `wg`.
TEST_F(StatusEDiagnostico, StatusNaoSeguraATravaEnquantoExaminaAMaquina) {
  const fs::path rodando = "/run/teste-status-rodando", solta = "/run/teste-status-solta";
  fs::remove(rodando);
  fs::remove(solta);
  // Holds until the test lets it go (at most about 10 s, so a failure cannot hang the run).
  wgFalso(": > " + rodando.string() + "; i=0; while [ ! -e " + solta.string() +
          " ] && [ $i -lt 1000 ]; do /bin/sleep 0.01; i=$((i+1)); done; echo k 1 1");
  tangerinad::Servico servico;
  {
    auto e = servico.estado.Travar();
    e->Trocar(protocolo::Situacao::Conectado, "Rio");
  }
  auto resposta = std::async(std::launch::async, [&servico] { return servico.status(); });
  for (int i = 0; i < 500 && !fs::exists(rodando); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(rodando));
  EXPECT_TRUE(servico.estado.TentarTravar());
  escrever(solta, "");
  EXPECT_EQ(resposta.get().RecebidoBytes, 1);
  EXPECT_TRUE(servico.estado.TentarTravar());
}

TEST_F(StatusEDiagnostico, RecebidoNoTunelLeASaidaDoWg) {
  struct Caso {
    const char* nome;
    std::string corpo;
    std::int64_t esperado;
  };
  const Caso casos[] = {
      {"um par", "printf 'AAAA=\\t12345\\t678\\n'", 12345},
      {"primeiro que serve, sem somar", "printf 'a 10 1\\nb 20 2\\n'", 10},
      {"linhas que não servem antes", "printf '\\n  \\nsó dois\\nk abc 1\\nk 1.5 2\\nk2 77 1\\n'", 77},
      {"negativo e sinal de mais", "printf 'k -3 9\\n'", -3},
      {"sinal de mais", "printf 'k +5 9\\n'", 5},
      {"sinais demais", "printf 'k +-5 9\\nk ++5 1\\nk - 1\\n'", 0},
      {"maior que 64 bits", "printf 'k 9223372036854775808 1\\n'", 0},
      {"o maior de 64 bits", "printf 'k 9223372036854775807 1\\n'", 9223372036854775807},
      {"campos a mais", "printf 'k 42 1 outra coisa\\n'", 42},
      {"tabs e CR", "printf 'k\\t\\t8\\t1\\r\\n'", 8},
      {"nada", "true", 0},
      {"saída com erro", "echo 'k 5 5'; exit 1", 0},
      {"stderr fora", "echo 'erro 42 aqui' >&2; echo 'k 7 8'", 7},
      {"só stderr", "echo 'erro 42 aqui' >&2", 0},
  };
  for (const auto& c : casos) {
    wgFalso(c.corpo);
    EXPECT_EQ(tangerinad::recebidoNoTunel(tangerinad::MaquinaReal()), c.esperado) << c.nome;
  }
  fs::remove(bin / "wg");
  EXPECT_EQ(tangerinad::recebidoNoTunel(tangerinad::MaquinaReal()), 0) << "sem wg";
}

TEST_F(StatusEDiagnostico, Diagnostico) {
  if (fs::exists("/sys/module/wireguard")) GTEST_SKIP() << "o kernel desta máquina tem WireGuard";
  programa("resolvectl", "exit 0");
  tangerinad::Servico servico;
  auto r = servico.diagnostico();
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Versao, 1);
  EXPECT_EQ(r.ModoDNS, "resolv.conf direto");
  EXPECT_EQ(r.Detalhe,
            "WireGuard no kernel: false · ferramenta wg: false · DNS: resolv.conf direto · atenção: o "
            "systemd-resolved está instalado mas não governa o resolv.conf");
  EXPECT_EQ(comum::json::Codificar(r).find("situacao"), std::string::npos);

  fs::remove(bin / "resolvectl");
  programa("wg", "exit 0");
  programa("modinfo", "exit 0");
  fs::remove("/etc/resolv.conf");
  r = servico.diagnostico();
  EXPECT_EQ(r.ModoDNS, "desconhecido");
  EXPECT_EQ(r.Detalhe, "WireGuard no kernel: true · ferramenta wg: true · DNS: desconhecido");
}

}  // namespace
