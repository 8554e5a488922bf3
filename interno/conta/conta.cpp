#include "conta/conta.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace conta {
namespace {

std::string variavel(const char* nome) {
  const char* v = std::getenv(nome);
  return v ? std::string(v) : std::string();
}

// Joins with one "/" and cleans lexically: doubled slashes, "." elements and trailing slashes
// go, ".." takes back the element before it (or stays, at the start of a relative path).
std::string juntar(std::initializer_list<std::string_view> partes) {
  std::string todo;
  for (auto p : partes) {
    if (p.empty()) continue;
    if (!todo.empty()) todo += '/';
    todo += p;
  }
  bool absoluto = !todo.empty() && todo.front() == '/';
  std::vector<std::string_view> elementos;
  std::string_view resto = todo;
  while (!resto.empty()) {
    auto barra = resto.find('/');
    std::string_view e = resto.substr(0, barra);
    resto = barra == std::string_view::npos ? std::string_view() : resto.substr(barra + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elementos.empty() && elementos.back() != "..") {
        elementos.pop_back();
      } else if (!absoluto) {
        elementos.push_back(e);
      }
      continue;
    }
    elementos.push_back(e);
  }
  std::string r = absoluto ? "/" : "";
  for (std::size_t i = 0; i < elementos.size(); ++i) {
    if (i > 0) r += '/';
    r += elementos[i];
  }
  if (r.empty()) r = ".";
  return r;
}

inline const comum::Erro errSemHome{"a variável HOME não está definida"};

// Holds an exclusive lock on the configuration directory while a writer replaces the file, so
// two writers never share conta.json.novo.
class TravaDoDiretorio {
 public:
  explicit TravaDoDiretorio(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      erro_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        erro_ = errno;
        return;
      }
    }
  }
  ~TravaDoDiretorio() {
    if (fd_ >= 0) ::close(fd_);
  }
  TravaDoDiretorio(const TravaDoDiretorio&) = delete;
  TravaDoDiretorio& operator=(const TravaDoDiretorio&) = delete;
  int Erro() const { return erro_; }

 private:
  int fd_ = -1;
  int erro_ = 0;
};

// Diretorio()/conta.json: the one file Ler, Gravar and Apagar work on.
comum::Resultado<std::string> arquivo() {
  auto dir = Diretorio();
  if (!dir) return dir;
  return juntar({*dir, "conta.json"});
}

}  // namespace

comum::Resultado<std::string> Diretorio() {
  std::string xdg = variavel("XDG_CONFIG_HOME");
  if (!xdg.empty()) return juntar({xdg, "tangerina"});
  std::string home = variavel("HOME");
  if (home.empty()) return comum::Falha(comum::Erro::Envolver("não achei o seu diretório pessoal", errSemHome));
  return juntar({home, ".config", "tangerina"});
}

std::string Codificar(const Guardada& conta) {
  return comum::json::CodificarIndentado(conta);
}

comum::Resultado<Guardada> Ler() {
  auto caminho = arquivo();
  if (!caminho) return comum::Falha(caminho.error());
  auto conteudo = comum::LerArquivo(*caminho);
  if (!conteudo) {
    if (comum::FalhouCom(conteudo.error(), ENOENT)) return comum::Falha(ErrSemConta);
    return comum::Falha(conteudo.error());
  }
  return Decodificar(*conteudo);
}

comum::Resultado<Guardada> Decodificar(std::string_view conteudo) {
  // A file that is not JSON, has an expiry that is not a date or has no token cannot sign
  // anyone in: the user is told to log in again rather than shown a decoding failure.
  auto conta = comum::json::Decodificar<Guardada>(conteudo);
  if (!conta || conta->Token.empty()) return comum::Falha(ErrSemConta);
  return *conta;
}

comum::Resultado<void> Gravar(const Guardada& conta) {
  auto dir = Diretorio();
  if (!dir) return comum::Falha(dir.error());
  auto criado = comum::CriarDiretorio(*dir, 0700);
  if (!criado) return criado;
  std::string alvo = juntar({*dir, "conta.json"});
  std::string bytes = Codificar(conta);
  TravaDoDiretorio trava(*dir);
  if (trava.Erro() != 0) return comum::Falha(comum::ErroDoSistema("flock", *dir, trava.Erro()));
  // A leftover conta.json.novo is replaced by a fresh 0600 file: whatever its mode was, the
  // file that becomes conta.json holds a bearer token.
  return comum::SubstituirArquivo(alvo, bytes, 0600, alvo + ".novo");
}

comum::Resultado<void> Apagar() {
  auto caminho = arquivo();
  if (!caminho) return comum::Falha(caminho.error());
  return comum::RemoverSeExistir(*caminho);
}

}  // namespace conta
