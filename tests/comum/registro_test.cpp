/*
 * Checks log lines byte for byte as they reach standard error. Descriptor 2 is pointed at a
 * temporary file while the logging call runs, then restored, and the file is read back. One test
 * fixes the time zone and compares the full line; the other checks the shape of the prefix and how
 * the message is escaped.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "comum/comum.hpp"

namespace {
// What registrarLinha wrote to standard error while `acao` ran.
template <class F>
std::string capturarErroPadrao(F acao) {
  // Must be a writable array, since `mkstemp` replaces the X's in place.
  char modelo[] = "/tmp/tangerina-registro.XXXXXX";
  int arquivo = mkstemp(modelo);
  // The open descriptor keeps the file alive, so nothing remains on disk once it is closed.
  unlink(modelo);
  int antigo = dup(STDERR_FILENO);
  dup2(arquivo, STDERR_FILENO);
  acao();
  dup2(antigo, STDERR_FILENO);
  close(antigo);
  std::string lido;
  char buf[4096];
  // Duplicated descriptors share one offset, which the writes left at the end of the file.
  lseek(arquivo, 0, SEEK_SET);
  for (ssize_t n; (n = read(arquivo, buf, sizeof buf)) > 0;) lido.append(buf, static_cast<std::size_t>(n));
  close(arquivo);
  return lido;
}

std::string dataLocal(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}
}  // namespace

TEST(Registro, PrefixoDataHoraLocalEMensagem) {
  setenv("TZ", "America/Sao_Paulo", 1);
  // `localtime_r` is not required to look at TZ by itself, so the change is applied here.
  tzset();
  std::time_t antes = std::time(nullptr);
  std::string linha = capturarErroPadrao([] { comum::registrar("comando {}", comum::citar("status")); });
  std::time_t depois = std::time(nullptr);
  // The second may turn between the two readings.
  std::string cedo = "tangerinad: " + dataLocal(antes) + " comando \"status\"\n";
  std::string tarde = "tangerinad: " + dataLocal(depois) + " comando \"status\"\n";
  unsetenv("TZ");
  tzset();
  EXPECT_TRUE(linha == cedo || linha == tarde) << linha << cedo;
}

TEST(Registro, UmEventoUmaLinha) {
  struct Caso {
    std::string mensagem, esperado;
  };
  const Caso casos[] = {
      // A name chosen by a client cannot forge a second log line.
      {"reconectado (x\ntangerinad: 2026/01/01 00:00:00 falso)", "reconectado (x\\ntangerinad: 2026/01/01 00:00:00 falso)"},
      {"saída\r\x1b[31m\tfim", "saída\\r\\x1b[31m\tfim"},
      {"termina com quebra\n", "termina com quebra"},
      {"", ""},
  };
  for (const auto& c : casos) {
    std::string linha = capturarErroPadrao([&] { comum::registrarLinha(c.mensagem); });
    // "tangerinad: " + "YYYY/MM/DD HH:MM:SS" + " " + message + one line feed, nothing else.
    const std::string forma = "tangerinad: 0000/00/00 00:00:00 ";
    // Stops the test on a wrong length, which keeps the indexing below in range. The prefix is 32
    // bytes, so an empty message gives 33.
    ASSERT_EQ(linha.size(), forma.size() + c.esperado.size() + 1) << linha;
    for (std::size_t i = 0; i < forma.size(); ++i) {
      // A '0' in the pattern stands for any digit; other characters must match exactly.
      if (forma[i] == '0') {
        EXPECT_TRUE(linha[i] >= '0' && linha[i] <= '9') << linha;
      } else {
        EXPECT_EQ(linha[i], forma[i]) << linha;
      }
    }
    EXPECT_EQ(linha.substr(forma.size()), c.esperado + "\n");
  }
}
