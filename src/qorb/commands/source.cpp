/*
 * Builds the source and credential command groups. Each subcommand gathers its flag and argument
 * values into a small options struct and hands it to a run function. That function checks the
 * values, opens a client from the tree, sends one request to the source service and prints the
 * reply through the tree's printer. Subcommands are added through add_later callbacks, and the run
 * lambdas read flag values only when they run. Provider text is normalised by
 * parse_source_provider before either OAuth request is built.
 */
#include "qorb/commands/source.h"

#include <string>

#include "cli/value_text.h"
#include "core/text.h"

namespace rz::qorb {

namespace srcpb = tavri::qorb::source::v1;

// Maps the text to an enum: " my-provider " is trimmed, upper-cased and has its dash replaced,
// becoming MY_PROVIDER, then gains the prefix to become SOURCE_PROVIDER_MY_PROVIDER, and is looked
// up with the generated SourceProvider_Parse.
Result<srcpb::SourceProvider> parse_source_provider(std::string_view text) {
  std::string name = text::to_upper(text::trim_space(text));
  for (char& c : name)
    if (c == '-') c = '_';
  // This check runs after trimming, so a value of only spaces also reports the flag as required.
  if (name.empty()) return Error("--provider-id is required");
  constexpr std::string_view kPrefix = "SOURCE_PROVIDER_";
  // rfind from position 0 is a prefix test, so a name typed with the prefix already is not
  // prefixed twice.
  if (name.rfind(kPrefix, 0) != 0) name.insert(0, kPrefix);
  srcpb::SourceProvider provider{};
  // The error quotes the text as typed, not the normalised name.
  if (!srcpb::SourceProvider_Parse(name, &provider))
    return Error("unknown provider-id " + cli::value_text::quote(text));
  return provider;
}

namespace {

// ---- source create ----

struct SourceCreateOptions {  // only what the command line said; rebuilt every run
  std::string name;
  std::string bucket;  // --bucket of the group
};

// Every source is created enabled; no flag changes that.
Result<srcpb::Source> create_source(Client& c, const SourceCreateOptions& o) {
  srcpb::CreateSourceRequest req;
  req.set_bucket(o.bucket);
  req.set_name(o.name);
  req.set_enabled(true);
  return c.source().CreateSource(c.call(), req);
}

// The bucket is checked before a client is opened, so a missing --bucket sends no request.
Status run_source_create(const Tree& tree, const SourceCreateOptions& o) {
  Printer p = tree.printer();
  // This one check answers on standard output, where scripts have long read it.
  if (o.bucket.empty()) {
    return p.failure_on_stdout("Error: --bucket is required to create a source\n",
                               "Error: --bucket is required to create a source");
  }
  auto client = tree.new_client();
  auto source = create_source(*client, o);
  if (!source) return p.failure(source.error());
  // JSON mode records the whole Source reply; text mode prints one line with its name, id and
  // bucket.
  if (p.json()) {
    p.record_json(*source);
  } else {
    p.text("Source '" + source->name() + "' (ID: " + source->source_id() + ") created in bucket '" +
           source->bucket() + "'.\n");
  }
  return {};
}

void add_source_create(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create [name]", "Create a new source"));
  cmd.args = cli::exact_args(1);
  // The lambda keeps a reference to the group's persistent bucket flag, so the flag's value is
  // read when the command runs, not when it is added.
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_source_create(*tree, {.name = args[0], .bucket = bucket.as_string()});
  };
}

// ---- credential store ----

Result<srcpb::StoreCredentialResponse> store_credential(Client& c, const std::string& display_name) {
  srcpb::StoreCredentialRequest req;
  req.set_display_name(display_name);
  return c.source().StoreCredential(c.call(), req);
}

Status run_credential_store(const Tree& tree, const std::string& display_name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  // When the call fails, the printer reports the error and no credential line is printed.
  auto stored = store_credential(*client, display_name);
  if (!stored) return p.failure(stored.error());
  // The same line in every output mode.
  p.text("Credential securely stored with ID: " + stored->credential_id() + "\n");
  return {};
}

void add_credential_store(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("store [display-name]", "Store a new credential"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_credential_store(*tree, args[0]); };
}

// ---- credential oauth-url ----

struct OAuthUrlOptions {
  std::string provider_id;  // as typed
};

Result<srcpb::GetOAuthUrlResponse> get_oauth_url(Client& c, srcpb::SourceProvider provider) {
  srcpb::GetOAuthUrlRequest req;
  req.set_provider(provider);
  return c.source().GetOAuthUrl(c.call(), req);
}

// The provider is parsed before a client is made, so a bad --provider-id sends nothing.
Status run_credential_oauth_url(const Tree& tree, const OAuthUrlOptions& o) {
  Printer p = tree.printer();
  auto provider = parse_source_provider(o.provider_id);
  if (!provider) return p.failure(provider.error());
  auto client = tree.new_client();
  auto url = get_oauth_url(*client, *provider);
  if (!url) return p.failure(url.error());
  // Record JSON in every output mode.
  p.record_json(*url);
  return {};
}

void add_credential_oauth_url(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("oauth-url", "Get an OAuth URL for a specific provider"));
  // Positional arguments are accepted and ignored; only --provider-id is read.
  cmd.args = cli::arbitrary_args();
  // The empty default means an omitted flag reaches parse_source_provider as empty and fails with
  // "--provider-id is required".
  const cli::Flag& provider = cmd.flags().add_string("provider-id", 'p', "", "Provider ID");
  cmd.run = [tree, &provider](cli::Command&, const cli::Args&) {
    return run_credential_oauth_url(*tree, {.provider_id = provider.as_string()});
  };
}

// ---- credential oauth-exchange ----

struct OAuthExchangeOptions {
  std::string provider_id;  // as typed
  std::string code;
  std::string redirect_uri;
  std::string state;
  std::string source_id;
  std::string display_name;
};

// Every option is set on the request unconditionally, so empty flags are sent as empty strings.
Result<srcpb::ExchangeOAuthCodeResponse> exchange_oauth_code(Client& c, const OAuthExchangeOptions& o,
                                                             srcpb::SourceProvider provider) {
  srcpb::ExchangeOAuthCodeRequest req;
  req.set_provider(provider);
  req.set_code(o.code);
  req.set_redirect_uri(o.redirect_uri);
  req.set_state(o.state);
  req.set_source_id(o.source_id);
  req.set_display_name(o.display_name);
  return c.source().ExchangeOAuthCode(c.call(), req);
}

Status run_credential_oauth_exchange(const Tree& tree, const OAuthExchangeOptions& o) {
  Printer p = tree.printer();
  // The code is checked first: without it the provider does not matter.
  if (o.code.empty()) return p.failure_line("Error: --code is required\n");
  auto provider = parse_source_provider(o.provider_id);
  if (!provider) return p.failure(provider.error());
  auto client = tree.new_client();
  auto exchanged = exchange_oauth_code(*client, o, *provider);
  if (!exchanged) return p.failure(exchanged.error());
  // JSON mode records the whole reply; text mode prints the same credential line as credential
  // store.
  if (p.json()) {
    p.record_json(*exchanged);
  } else {
    p.text("Credential securely stored with ID: " + exchanged->credential_id() + "\n");
  }
  return {};
}

void add_credential_oauth_exchange(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("oauth-exchange", "Exchange OAuth code for a credential"));
  cmd.args = cli::arbitrary_args();
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& provider = f.add_string("provider-id", 'p', "", "Provider ID");
  const cli::Flag& code = f.add_string("code", 'c', "", "OAuth authorization code");
  const cli::Flag& redirect_uri = f.add_string("redirect-uri", 0, "", "OAuth redirect URI");
  const cli::Flag& state = f.add_string("state", 0, "", "OAuth state value");
  const cli::Flag& source_id = f.add_string("source-id", 0, "", "Source ID");
  const cli::Flag& display_name = f.add_string("display-name", 0, "", "Credential display name");
  // [=] copies tree, and each flag is captured by reference, so the values are read when the
  // command runs.
  cmd.run = [=, &provider, &code, &redirect_uri, &state, &source_id, &display_name](cli::Command&,
                                                                                    const cli::Args&) {
    return run_credential_oauth_exchange(*tree, {.provider_id = provider.as_string(),
                                                 .code = code.as_string(),
                                                 .redirect_uri = redirect_uri.as_string(),
                                                 .state = state.as_string(),
                                                 .source_id = source_id.as_string(),
                                                 .display_name = display_name.as_string()});
  };
}

}  // namespace

std::unique_ptr<cli::Command> source_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("source", "Manage Qorb ingestion sources");
  const cli::Flag& bucket =
      group->persistent_flags().add_string("bucket", 'b', "", "Bucket name (required for sources)");
  // The bucket flag is persistent on the group, so source create can read it. Its address is
  // captured so that the later callback refers to the flag the group holds.
  group->add_later([tree, bucket = &bucket](cli::Command& g) { add_source_create(g, tree, *bucket); });
  return group;
}

std::unique_ptr<cli::Command> credential_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("credential", "Manage Qorb credentials");
  // "cred" is accepted as another name for the group.
  group->aliases = {"cred"};
  group->add_later([tree](cli::Command& g) {
    add_credential_store(g, tree);
    add_credential_oauth_url(g, tree);
    add_credential_oauth_exchange(g, tree);
  });
  return group;
}

}  // namespace rz::qorb
