#pragma once
// What the client's tests run the real program against: a fake daemon on the daemon's socket
// that records every request line and answers as scripted, a local stand-in of the service's
// API that records every request, and a runner that starts the built `tangerina` as a user
// would and collects its standard output, standard error and exit status.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace teste {

// One answer of the fake daemon: bytes to write (a line feed is not added), or hang up at once.
struct Roteiro {
  std::string bytes;
  bool fechar = false;
};
Roteiro Linha(std::string json);  // the JSON followed by a line feed

class DaemonFalso {
 public:
  explicit DaemonFalso(std::string caminho = "/run/tangerinad.sock", mode_t modo = 0666);
  ~DaemonFalso();

  // What to answer to a command; commands without a script get the defaults of a daemon that is
  // "desligado" and hands out the key "CHAVEPUB=".
  void Definir(const std::string& comando, Roteiro roteiro);
  // Answers for the next requests of a command, each used once and in order, before its script.
  void Enfileirar(const std::string& comando, std::vector<Roteiro> roteiros);
  // Waits this long before answering a command, as a daemon that is stuck.
  void Atrasar(const std::string& comando, std::chrono::milliseconds espera);
  // The request lines received, without their line feeds, in order.
  std::vector<std::string> Pedidos();
  std::vector<std::string> Comandos();

 private:
  void servir();

  std::string caminho_;
  int fd_ = -1;
  std::atomic<bool> parar_{false};
  std::mutex mu_;
  std::map<std::string, Roteiro> roteiros_;
  std::map<std::string, std::deque<Roteiro>> fila_;
  std::map<std::string, std::chrono::milliseconds> esperas_;
  std::vector<std::string> pedidos_;
  std::thread fio_;
};

struct PedidoHttp {
  std::string metodo;
  std::string alvo;  // path and query, as sent
  std::string corpo;
  std::string autorizacao;
  std::string agente;
  std::string tipo;  // Content-Type
  int portaRemota = 0;
};

struct RespostaHttp {
  int status = 200;
  std::string corpo;
};

class ApiFalsa {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key files.
  ApiFalsa();
  ApiFalsa(const std::string& certificado, const std::string& chave);
  ~ApiFalsa();

  // The answer to "METHOD /path" (the query is not part of the key).
  void Definir(const std::string& rota, RespostaHttp resposta);
  std::vector<PedidoHttp> Pedidos();
  std::vector<std::string> Rotas();  // "METHOD target" of every request, in order
  std::string Url() const { return url_; }

 private:
  void iniciar(const std::string& esquema);

  std::unique_ptr<httplib::Server> servidor_;
  std::thread fio_;
  std::string url_;
  std::mutex mu_;
  std::map<std::string, RespostaHttp> respostas_;
  std::vector<PedidoHttp> pedidos_;
};

struct Resultado {
  std::string saida;
  std::string erro;
  int status = -1;
};

// Runs `prefixo` + the built tangerina + `args` with exactly the environment `ambiente`,
// `entrada` on standard input (then closed). Killed after 30 seconds.
Resultado Rodar(const std::vector<std::string>& args, const std::map<std::string, std::string>& ambiente,
                const std::string& entrada = "", const std::vector<std::string>& prefixo = {});

// What a user's shell hands the client here: a home and configuration directory of its own
// under `dir`, the stand-in API at `api`, and root as the login name (the sandbox runs as root).
std::map<std::string, std::string> AmbienteDoUsuario(const std::string& dir, const std::string& api);

std::string CaminhoDoPrograma();
std::string LerArquivo(const std::string& caminho);
void EscreverArquivo(const std::string& caminho, const std::string& conteudo);
std::string DiretorioTemporario();
void RemoverArvore(const std::string& caminho);

}  // namespace teste
