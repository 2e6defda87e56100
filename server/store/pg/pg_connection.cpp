#include "server/store/pg/pg_connection.h"

namespace zandrel::store::pg {
namespace {

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool Connection::Connect(const std::string& url, PgError& error, int timeoutSeconds) {
  const char* keys[] = {"dbname", "connect_timeout", "application_name", "client_encoding", nullptr};
  std::string timeout = std::to_string(timeoutSeconds);
  const char* values[] = {url.c_str(), timeout.c_str(), "zandrel", "UTF8", nullptr};
  // expand_dbname: the URL's own settings apply, ours only where it has none.
  conn_.reset(PQconnectdbParams(keys, values, 1));
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    error = PgError{};
    error.message = conn_ ? Trimmed(PQerrorMessage(conn_.get())) : "out of memory";
    error.connectionLost = true;
    conn_.reset();
    return false;
  }
  // Notices ("already exists, skipping") are not the program's output.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  return true;
}

bool Connection::connected() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

bool Connection::Check(PGresult* r, PgError& error) {
  ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return true;
  error = PgError{};
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  error.sqlstate = state ? state : "";
  error.message = Trimmed(r ? PQresultErrorMessage(r) : nullptr);
  if (error.message.empty()) error.message = Trimmed(conn_ ? PQerrorMessage(conn_.get()) : "no connection");
  // Class 57P (the server shutting down) and 08 (connection exceptions) end
  // the session as surely as a broken socket does.
  error.connectionLost = !connected() || error.sqlstate.rfind("08", 0) == 0 || error.sqlstate.rfind("57P", 0) == 0;
  return false;
}

bool Connection::Exec(const std::string& sql, PgError& error) {
  if (!conn_) {
    error = PgError{"not connected", "", true};
    return false;
  }
  Result r(PQexec(conn_.get(), sql.c_str()));
  return Check(r.get(), error);
}

Result Connection::Query(const std::string& sql, const std::vector<const char*>& params, PgError& error) {
  if (!conn_) {
    error = PgError{"not connected", "", true};
    return nullptr;
  }
  Result r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                        nullptr, 0));
  if (!Check(r.get(), error)) return nullptr;
  return r;
}

Result Connection::QueryBinary(const std::string& sql, const std::vector<const char*>& values,
                               const std::vector<int>& lengths, const std::vector<int>& formats, PgError& error) {
  if (!conn_) {
    error = PgError{"not connected", "", true};
    return nullptr;
  }
  Result r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        lengths.data(), formats.data(), 0));
  if (!Check(r.get(), error)) return nullptr;
  return r;
}

std::string UrlForLog(const std::string& url) {
  // postgresql://user:secret@host/db -> postgresql://user:***@host/db
  std::size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    std::size_t at = url.find('@', scheme + 3);
    std::size_t colon = url.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      return url.substr(0, colon + 1) + "***" + url.substr(at);
    }
    return url;
  }
  // key=value form: drop the password's value.
  std::size_t p = url.find("password=");
  if (p == std::string::npos) return url;
  std::size_t end = url.find(' ', p);
  return url.substr(0, p) + "password=***" + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace zandrel::store::pg
