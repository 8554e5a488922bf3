#pragma once
// Files and directories. State files are written beside their target and renamed into place,
// so a reader sees the old content or the new, never a mixture.

#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "comum/erro.hpp"

namespace comum {

// Makes `caminho` and its missing parents with `modo` (subject to the file-creation mask).
// An existing directory is fine.
Resultado<void> CriarDiretorio(const std::string& caminho, mode_t modo);

// Creates `caminho` afresh with exactly `modo` (a leftover is removed first, so neither its mode
// nor its owner carries over; a link there is not followed), writes `conteudo` and, unless the
// file is only a hand-over to another program, flushes it to disk. On failure the partly written
// file is removed.
enum class Durabilidade { NoDisco, Passageiro };
Resultado<void> EscreverArquivoNovo(const std::string& caminho, std::string_view conteudo, mode_t modo,
                                    Durabilidade durabilidade = Durabilidade::NoDisco);

// Writes `conteudo` to `temporario` (created afresh with `modo`, whatever a leftover had),
// flushes it to disk and renames it over `caminho`. On failure the temporary file is removed
// and `caminho` is untouched. `temporario` defaults to `caminho` followed by ".novo".
Resultado<void> SubstituirArquivo(const std::string& caminho, std::string_view conteudo, mode_t modo,
                                  std::string temporario = {});

// The whole file; a missing file is an error whose cause is CodigoDoSistema{ENOENT}.
Resultado<std::string> LerArquivo(const std::string& caminho);

// Removes a file; a file that is not there is fine.
Resultado<void> RemoverSeExistir(const std::string& caminho);

// Closes a directory of secrets that was left open: the directory itself to 0700 and every
// regular file directly in it to 0600, all owned by `dono`:`grupo`; links and anything else are
// left alone. Returns what was changed, one "path (0755 -> 0700)" text each, for the log; a
// missing directory changes nothing.
Resultado<std::vector<std::string>> ApertarDiretorio(const std::string& diretorio, uid_t dono, gid_t grupo);

// Whether anything is at `caminho`, a link to nothing included.
bool HaAlgoEm(const std::string& caminho);

// Whether `caminho` itself is a symbolic link (not followed).
bool EhLink(const std::string& caminho);

// The directory part of a path: "/run/tangerinad.sock" -> "/run", "/x" -> "/", "x" -> ".".
std::string DiretorioDe(const std::string& caminho);

// True when `erro` comes from a system call that failed with `codigo`.
bool FalhouCom(const Erro& erro, int codigo);

}  // namespace comum
