// The daemon as a process: command line, socket set-up, log format, stopping on a signal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "daemon.hpp"

using namespace teste;

namespace {

// Whether `log` has the line "tangerinad: YYYY/MM/DD HH:MM:SS <mensagem>".
bool TemLinha(const std::string& log, const std::string& mensagem) {
  const std::string modelo = "tangerinad: 0000/00/00 00:00:00 ";
  for (std::size_t inicio = 0; inicio < log.size();) {
    std::size_t fim = log.find('\n', inicio);
    if (fim == std::string::npos) fim = log.size();
    const std::string linha = log.substr(inicio, fim - inicio);
    inicio = fim + 1;
    if (linha.size() != modelo.size() + mensagem.size() || linha.substr(modelo.size()) != mensagem) continue;
    bool casa = true;
    for (std::size_t i = 0; i < modelo.size(); ++i) {
      casa =
          casa && (modelo[i] == '0' ? std::isdigit(static_cast<unsigned char>(linha[i])) != 0 : linha[i] == modelo[i]);
    }
    if (casa) return true;
  }
  return false;
}

bool Existe(const std::string& caminho) {
  struct stat st {};
  return ::lstat(caminho.c_str(), &st) == 0;
}

}  // namespace

TEST(Inicio, SocketSubstituidoComDonoGrupoEModo) {
  const gid_t gid = GarantirGrupo();
  ASSERT_NE(gid, static_cast<gid_t>(-1));
  const std::string dir = "/run/inicio-a/mais/fundo";
  const std::string caminho = dir + "/tangerinad.sock";
  // A leftover of an earlier run, with the wrong mode: it must be replaced.
  Shell("mkdir -p " + dir + " && touch " + caminho + " && chmod 0644 " + caminho);

  Daemon d({.socket = caminho});
  ASSERT_TRUE(d.EsperarSocket()) << d.Log();
  struct stat st {};
  ASSERT_EQ(::lstat(caminho.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid);

  // Missing directories are made with mode 0755 (under the usual mask 022).
  Shell("rm -rf /run/inicio-b");
  Daemon novo({.socket = "/run/inicio-b/x/s.sock"});
  ASSERT_TRUE(novo.EsperarSocket()) << novo.Log();
  ASSERT_EQ(::stat("/run/inicio-b/x", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // An empty directory where the socket goes is removed like any other leftover; one with
  // something inside stops the start.
  Shell("rm -rf /run/inicio-h && mkdir -p /run/inicio-h/vazio.sock /run/inicio-h/cheio.sock/x");
  Daemon sobreDiretorio({.socket = "/run/inicio-h/vazio.sock"});
  ASSERT_TRUE(sobreDiretorio.EsperarSocket()) << sobreDiretorio.Log();
  Daemon sobreCheio({.socket = "/run/inicio-h/cheio.sock"});
  EXPECT_EQ(sobreCheio.EsperarSaida(), 1);
  EXPECT_NE(sobreCheio.Log().find(" não consegui abrir o socket: remove /run/inicio-h/cheio.sock: "),
            std::string::npos)
      << sobreCheio.Log();

  // Log lines: prefix, local date and time, message.
  EXPECT_TRUE(TemLinha(d.Log(), "escutando em " + caminho)) << d.Log();
}

TEST(Inicio, SemOGrupoNaoFicaSocket) {
  RemoverGrupo();
  const std::string caminho = "/run/inicio-c/tangerinad.sock";
  Daemon d({.socket = caminho});
  EXPECT_EQ(d.EsperarSaida(), 1);
  EXPECT_NE(d.Log().find(
                " não consegui abrir o socket: o grupo \"tangerina\" não existe nesta máquina; crie-o e ponha quem vai "
                "usar a VPN nele (groupadd tangerina && usermod -aG tangerina SEU_USUARIO): group: unknown group "
                "tangerina\n"),
            std::string::npos)
      << d.Log();
  EXPECT_FALSE(Existe(caminho));
  EXPECT_EQ(d.Log().find("escutando"), std::string::npos);
  GarantirGrupo();
}

TEST(Inicio, OGrupoVemSoDeEtcGroup) {
  // The gid is read from /etc/group as written there, and a malformed one is refused.
  GarantirGrupo();
  Shell("sed -i 's/^tangerina:x:[0-9]*:/tangerina:x:4321:/' /etc/group");
  {
    Daemon d({.socket = "/run/inicio-g/s.sock"});
    ASSERT_TRUE(d.EsperarSocket()) << d.Log();
    struct stat st {};
    ASSERT_EQ(::lstat("/run/inicio-g/s.sock", &st), 0);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  Shell("sed -i 's/^tangerina:x:4321:/tangerina:x:43x1:/' /etc/group");
  Daemon ruim({.socket = "/run/inicio-g/s.sock"});
  EXPECT_EQ(ruim.EsperarSaida(), 1);
  EXPECT_NE(ruim.Log().find("não consegui abrir o socket: o grupo \"tangerina\" não existe"), std::string::npos)
      << ruim.Log();
  EXPECT_FALSE(Existe("/run/inicio-g/s.sock"));
  RemoverGrupo();
  Shell("sed -i '/^tangerina:/d' /etc/group");
  GarantirGrupo();
}

TEST(Inicio, SocketImpossivelSaiComStatus1) {
  GarantirGrupo();
  // The socket's directory cannot be made: a file is in the way.
  Shell("mkdir -p /run/inicio-d && touch /run/inicio-d/arquivo");
  Daemon d({.socket = "/run/inicio-d/arquivo/s.sock"});
  EXPECT_EQ(d.EsperarSaida(), 1);
  EXPECT_NE(d.Log().find("não consegui abrir o socket: mkdir /run/inicio-d/arquivo: "), std::string::npos) << d.Log();
}

TEST(Inicio, SinaisParamComStatus0ESemSocket) {
  GarantirGrupo();
  struct Caso {
    int sinal;
    const char* nome;
  };
  for (const Caso c : {Caso{SIGTERM, "terminated"}, Caso{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.nome);
    const std::string caminho = "/run/inicio-e/tangerinad.sock";
    Daemon d({.socket = caminho});
    ASSERT_TRUE(d.EsperarSocket()) << d.Log();
    // A client in the middle of a request does not hold the stop up.
    const int pendurado = ConectarUnix(caminho);
    ASSERT_GE(pendurado, 0);
    d.Sinal(c.sinal);
    EXPECT_EQ(d.EsperarSaida(), 0) << d.Log();
    ::close(pendurado);
    EXPECT_NE(d.Log().find(std::string(" recebi ") + c.nome + "; desconectando antes de sair\n"), std::string::npos)
        << d.Log();
    EXPECT_FALSE(Existe(caminho));
  }
}

TEST(Inicio, LinhaDeComando) {
  GarantirGrupo();
  {
    Daemon ajuda({.argumentos = {"-h"}});
    EXPECT_EQ(ajuda.EsperarSaida(), 0);
    EXPECT_NE(ajuda.Log().find("-socket"), std::string::npos) << ajuda.Log();
    EXPECT_NE(ajuda.Log().find("caminho do socket Unix"), std::string::npos);
    EXPECT_NE(ajuda.Log().find("/run/tangerinad.sock"), std::string::npos);
  }
  for (auto args : std::vector<std::vector<std::string>>{{"-x"}, {"--socket"}, {"-socket=/run/a", "-porta", "1"}}) {
    Daemon ruim({.argumentos = args});
    EXPECT_EQ(ruim.EsperarSaida(), 2) << args[0];
    EXPECT_NE(ruim.Log().find("caminho do socket Unix"), std::string::npos) << ruim.Log();
  }
  // Both spellings of the value, and parsing stops at the first non-option.
  struct Caso {
    std::vector<std::string> args;
    std::string socket;
  };
  const Caso casos[] = {
      {{"--socket=/run/inicio-f/a.sock"}, "/run/inicio-f/a.sock"},
      {{"-socket", "/run/inicio-f/b.sock", "resto", "-desconhecida"}, "/run/inicio-f/b.sock"},
      {{"--socket", "/run/inicio-f/c.sock", "--", "-x"}, "/run/inicio-f/c.sock"},
  };
  for (const auto& c : casos) {
    Daemon d({.socket = c.socket, .argumentos = c.args});
    EXPECT_TRUE(d.EsperarSocket()) << c.socket << "\n" << d.Log();
  }
}
