/*
 * Provides two fake servers and a process runner for tests of the built program. Each server
 * answers from its own thread, recording requests and looking up scripted answers under a mutex,
 * so a test can change scripts or read records while the program runs. The constructors return
 * only once the server can accept connections, and the destructors stop the thread before its
 * resources go away. Rodar starts the program, feeds its input, gathers both outputs and returns
 * after it has ended.
 */
#include "ambiente.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

#include "comum/json.hpp"
#include "protocolo/protocolo.hpp"

namespace teste {

namespace {

// Reads errno, so call it straight after the failing call. Where a function returns its error code
// instead, as posix_spawn does, copy the code into errno first.
[[noreturn]] void falhar(const std::string& o_que) {
  throw std::runtime_error(o_que + ": " + std::strerror(errno));
}

}  // namespace

Roteiro Linha(std::string json) {
  return Roteiro{json + "\n", false};
}

// ---- fake daemon -------------------------------------------------------------------------

DaemonFalso::DaemonFalso(std::string caminho, mode_t modo) : caminho_(std::move(caminho)) {
  // No lock is needed for these defaults, because the thread starts only at the end of the
  // constructor.
  roteiros_["status"] = Linha(R"({"versao":1,"ok":true,"situacao":"desligado"})");
  roteiros_["chave"] = Linha(R"({"versao":1,"ok":true,"chave_publica":"CHAVEPUB="})");
  roteiros_["conectar"] = Linha(R"({"versao":1,"ok":true,"situacao":"conectado","servidor":"São Paulo"})");
  roteiros_["desconectar"] = Linha(R"({"versao":1,"ok":true,"situacao":"desligado"})");

  ::unlink(caminho_.c_str());
  // The unlink above matters: a socket file left by an earlier run would make bind fail.
  // SOCK_CLOEXEC keeps this socket out of the programs that Rodar starts.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) falhar("socket");
  sockaddr_un endereco{};
  endereco.sun_family = AF_UNIX;
  // Copying at most size minus one bytes leaves the last zero of the cleared structure in place,
  // so the path is terminated.
  std::strncpy(endereco.sun_path, caminho_.c_str(), sizeof endereco.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) falhar("bind " + caminho_);
  // The umask trims the permissions bind gives the socket file, so the exact mode has to be set
  // afterwards.
  if (::chmod(caminho_.c_str(), modo) != 0) falhar("chmod");
  if (::listen(fd_, 16) != 0) falhar("listen");
  fio_ = std::thread([this] { servir(); });
}

// The thread is joined before the descriptor is closed, so servir never polls a closed or reused
// number. An idle thread notices parar_ within about 20 ms, but a request in progress is finished
// first, including any delay set by Atrasar.
DaemonFalso::~DaemonFalso() {
  parar_ = true;
  fio_.join();
  ::close(fd_);
  ::unlink(caminho_.c_str());
}

void DaemonFalso::Definir(const std::string& comando, Roteiro roteiro) {
  std::lock_guard trava(mu_);
  roteiros_[comando] = std::move(roteiro);
}

void DaemonFalso::Enfileirar(const std::string& comando, std::vector<Roteiro> roteiros) {
  std::lock_guard trava(mu_);
  for (Roteiro& r : roteiros) fila_[comando].push_back(std::move(r));
}

// The delay stays in force for later requests of the command, and applies to queued answers too.
void DaemonFalso::Atrasar(const std::string& comando, std::chrono::milliseconds espera) {
  std::lock_guard trava(mu_);
  esperas_[comando] = espera;
}

std::vector<std::string> DaemonFalso::Pedidos() {
  std::lock_guard trava(mu_);
  return pedidos_;
}

// Goes through Pedidos() and takes no lock itself: mu_ is not recursive, so locking here as well
// would deadlock. A line that cannot be decoded becomes "?", which keeps the positions aligned
// with the requests.
std::vector<std::string> DaemonFalso::Comandos() {
  std::vector<std::string> comandos;
  for (const std::string& linha : Pedidos()) {
    auto pedido = comum::json::Decodificar<protocolo::Pedido>(linha);
    comandos.push_back(pedido ? pedido->Comando : "?");
  }
  return comandos;
}

// Serves one connection at a time, with one request and one answer each. A delayed answer
// therefore holds up later clients, which wait in the listen queue.
void DaemonFalso::servir() {
  while (!parar_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string linha;
    char buf[4096];
    // One request line, as the daemon reads it; give up after a few seconds of silence.
    while (linha.find('\n') == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      // The five seconds start again with each chunk received; they do not limit the whole
      // request.
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      linha.append(buf, static_cast<std::size_t>(n));
    }
    if (!linha.empty() && linha.back() == '\n') linha.pop_back();
    Roteiro roteiro;
    std::chrono::milliseconds espera{0};
    {
      // The request is recorded before it is answered, so a client that has its answer is already
      // in pedidos_. The answer is copied out and the lock released before sleeping or sending, so
      // a test can still call Definir or Pedidos meanwhile.
      std::lock_guard trava(mu_);
      pedidos_.push_back(linha);
      auto pedido = comum::json::Decodificar<protocolo::Pedido>(linha);
      const std::string comando = pedido ? pedido->Comando : "";
      auto it = roteiros_.find(comando);
      roteiro = it != roteiros_.end() ? it->second : Linha(R"({"versao":1,"ok":false,"erro":"comando desconhecido"})");
      // A queued answer replaces the script and is used up. With two queued for "status", the
      // third request gets the script again.
      if (auto f = fila_.find(comando); f != fila_.end() && !f->second.empty()) {
        roteiro = std::move(f->second.front());
        f->second.pop_front();
      }
      if (auto e = esperas_.find(comando); e != esperas_.end()) espera = e->second;
    }
    if (espera.count() > 0) std::this_thread::sleep_for(espera);
    if (!roteiro.fechar) {
      std::string_view resto = roteiro.bytes;
      while (!resto.empty()) {
        // MSG_NOSIGNAL turns a client that has already gone into an error return instead of a
        // SIGPIPE that would kill the test. One send may take only part of the bytes, hence the
        // loop.
        ssize_t n = ::send(c, resto.data(), resto.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        resto.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(c);
  }
}

// ---- stand-in of the service's API -------------------------------------------------------

ApiFalsa::ApiFalsa() {
  servidor_ = std::make_unique<httplib::Server>();
  iniciar("http");
}

ApiFalsa::ApiFalsa(const std::string& certificado, const std::string& chave) {
  servidor_ = std::make_unique<httplib::SSLServer>(certificado.c_str(), chave.c_str());
  // An unreadable certificate or key shows up here, before a thread exists that would have to be
  // joined.
  if (!servidor_->is_valid()) throw std::runtime_error("servidor HTTPS inválido");
  iniciar("https");
}

void ApiFalsa::iniciar(const std::string& esquema) {
  respostas_["POST /v1/auth/codigo"] = {204, ""};
  respostas_["POST /v1/auth/sessao"] = {200, R"({"token":"tok-novo","expiraEm":"2027-01-02T03:04:05Z"})"};
  respostas_["DELETE /v1/auth/sessao"] = {204, ""};
  respostas_["GET /v1/servidores"] = {
      200,
      R"({"paises":[{"pais":"BR","cidades":[{"id":"srv-sp","cidade":"São Paulo","endereco":"br3.tangerina.example","rede":"propria","peso":0.5}]}]})"};
  respostas_["GET /v1/aparelhos"] = {200, R"({"aparelhos":[]})"};
  respostas_["POST /v1/aparelhos/rede-propria"] = {200, R"({"id":"ap-1"})"};

  // Runs on httplib's worker threads, hence the lock. The full target is recorded, but the answer
  // is looked up by path alone: "GET /v1/servidores?x=1" finds "GET /v1/servidores".
  auto tratar = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard trava(mu_);
    pedidos_.push_back(PedidoHttp{req.method, req.target, req.body, req.get_header_value("Authorization"),
                                  req.get_header_value("User-Agent"), req.get_header_value("Content-Type"),
                                  req.remote_port});
    auto it = respostas_.find(req.method + " " + req.path);
    RespostaHttp r = it != respostas_.end() ? it->second : RespostaHttp{404, R"({"erro":"nao_encontrado"})"};
    res.status = r.status;
    if (!r.corpo.empty()) res.set_content(r.corpo, "application/json");
  };
  // The pattern matches any path, so unknown routes reach tratar and get its 404. Methods without
  // a handler, such as PUT, are answered by httplib and not recorded.
  servidor_->Get(".*", tratar);
  servidor_->Post(".*", tratar);
  servidor_->Delete(".*", tratar);
  // The system picks a free port. Binding before the thread starts makes url_ final by the time
  // the constructor returns.
  int porta = servidor_->bind_to_any_port("127.0.0.1");
  if (porta <= 0) throw std::runtime_error("bind da API falsa");
  url_ = esquema + "://127.0.0.1:" + std::to_string(porta);
  fio_ = std::thread([this] { servidor_->listen_after_bind(); });
  // stop() only stops a server that is already running.
  while (!servidor_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ApiFalsa::~ApiFalsa() {
  // stop() makes listen_after_bind return; without it the join would wait forever.
  servidor_->stop();
  fio_.join();
}

void ApiFalsa::Definir(const std::string& rota, RespostaHttp resposta) {
  std::lock_guard trava(mu_);
  respostas_[rota] = std::move(resposta);
}

std::vector<PedidoHttp> ApiFalsa::Pedidos() {
  std::lock_guard trava(mu_);
  return pedidos_;
}

std::vector<std::string> ApiFalsa::Rotas() {
  std::vector<std::string> rotas;
  for (const PedidoHttp& p : Pedidos()) rotas.push_back(p.metodo + " " + p.alvo);
  return rotas;
}

// ---- running the program -----------------------------------------------------------------

std::map<std::string, std::string> AmbienteDoUsuario(const std::string& dir, const std::string& api) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", dir},
          {"XDG_CONFIG_HOME", dir + "/config"},
          {"TANGERINA_API", api},
          {"USER", "root"}};
}

std::string CaminhoDoPrograma() {
  return std::string(TANGERINA_BUILD_DIR) + "/cmd/tangerina/tangerina";
}

Resultado Rodar(const std::vector<std::string>& args, const std::map<std::string, std::string>& ambiente,
                const std::string& entrada, const std::vector<std::string>& prefixo) {
  std::vector<std::string> todos = prefixo;
  // With a prefix, its first word is the program started and tangerina becomes one of its
  // arguments. posix_spawn does not search PATH, so that word must be a path.
  todos.push_back(CaminhoDoPrograma());
  todos.insert(todos.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variaveis;
  for (const auto& [k, v] : ambiente) variaveis.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : variaveis) envp.push_back(v.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the child, while the dup2 copies on 0, 1 and 2
  // stay open. A child holding in[1] itself would never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) falhar("pipe");
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, in[0], 0);
  posix_spawn_file_actions_adddup2(&acoes, out[1], 1);
  posix_spawn_file_actions_adddup2(&acoes, err[1], 2);
  pid_t pid;
  int e = ::posix_spawn(&pid, argv[0], &acoes, nullptr, argv.data(), envp.data());
  // The closes that follow are needed: while the parent held out[1] or err[1], the reads below
  // would never reach end of file.
  posix_spawn_file_actions_destroy(&acoes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (e != 0) {
    errno = e;
    falhar("posix_spawn " + todos[0]);
  }
  // Standard input is small; a program that stops reading early just gets a broken pipe.
  ::signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], entrada.data(), entrada.size());
  ::close(in[1]);

  Resultado r;
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both pipes are watched together. Draining one after the other could hang, with the child
  // blocked on a full pipe that nobody reads.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int abertos = 2;
  while (abertos > 0) {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
    if (resta.count() <= 0) {
      ::kill(pid, SIGKILL);
      r.erro += "[morto depois de 30 s]";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(resta.count())) < 0 && errno != EINTR) falhar("poll");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --abertos;
      } else {
        (i == 0 ? r.saida : r.erro).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Only the timeout leaves descriptors open here; after a normal end both are already -1.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int estado = 0;
  ::waitpid(pid, &estado, 0);
  // A normal exit keeps its code; death by signal becomes 128 plus the number, as in a shell, so
  // the timeout's SIGKILL gives 137.
  r.status = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
  return r;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string LerArquivo(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void EscreverArquivo(const std::string& caminho, const std::string& conteudo) {
  std::filesystem::create_directories(std::filesystem::path(caminho).parent_path());
  std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
  f << conteudo;
}

std::string DiretorioTemporario() {
  // A writable array, because mkdtemp replaces the X's in place. The caller removes the directory,
  // for instance with RemoverArvore.
  char modelo[] = "/tmp/teste-tangerina.XXXXXX";
  if (::mkdtemp(modelo) == nullptr) falhar("mkdtemp");
  return modelo;
}

void RemoverArvore(const std::string& caminho) {
  // The error_code overload reports failures without throwing, and they are ignored, so cleanup in
  // a TearDown does not fail a test.
  std::error_code ec;
  std::filesystem::remove_all(caminho, ec);
}

}  // namespace teste
