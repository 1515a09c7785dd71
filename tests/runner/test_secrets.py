"""No password reaches the output, a JSON document or a file under .velkor/:
a configuration that holds one is refused without repeating it, and what the
runner shows or writes is redacted all the same."""
import json
import os
import socket

import pytest

from velkor.migration.runner import project as project_module
from velkor.migration.runner.lock import LOCK_FILE, ProjectLock
from velkor.migration.runner.record.marker import Marker
from velkor.migration.runner.redaction import redact
from velkor_utils.config.data_models import velkor_config
from .conftest import migrate

SECRET = "S3cr3t-xyz"
PG = "PGPASSWORD"
AWS = "AWS_SECRET_ACCESS_KEY"


def closed_port() -> int:
    """A port of 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


PORT = closed_port()
REPOSITORY = ('[connections.repository]\nengine = "postgresql"\n{}\n\n'
              '[resources_config.repository]\ndefault = "repository"\n')
LAKEHOUSE = ('[connections.lakehouse]\nengine = "delta"\n{}\n\n'
             '[resources_config]\nlakehouse = "lakehouse"\n')
# id: (velkor.toml, the key the refusal names, where it says the secret goes)
CONFIGURATIONS = {
    "url user:password": (REPOSITORY.format(f'url = "postgresql://deploy:{SECRET}@127.0.0.1:{PORT}/shop"'), "url", PG),
    "url with a driver": (REPOSITORY.format(f'url = "postgresql+psycopg://deploy:{SECRET}@127.0.0.1:{PORT}/shop"'),
                          "url", PG),
    "query ?password=": (REPOSITORY.format(f'url = "postgresql://deploy@127.0.0.1:{PORT}/shop?password={SECRET}"'),
                         "url", PG),
    "query ;password=": (REPOSITORY.format(
        f'url = "postgresql://deploy@127.0.0.1:{PORT}/shop?sslmode=disable;password={SECRET}"'), "url", PG),
    "query &pwd=": (REPOSITORY.format(
        f'url = "postgresql://deploy@127.0.0.1:{PORT}/shop?sslmode=disable&pwd={SECRET}"'), "url", PG),
    "key=value string": (REPOSITORY.format(f'url = "host=127.0.0.1 port={PORT} dbname=shop password={SECRET}"'),
                         "url", PG),
    "password key": (REPOSITORY.format(f'url = "postgresql://deploy@127.0.0.1:{PORT}/shop"\npassword = "{SECRET}"'),
                     "password", PG),
    "aws secret key": (LAKEHOUSE.format(f'path = "s3://shop/migrations"\naws_secret_access_key = "{SECRET}"'),
                       "aws_secret_access_key", AWS),
    "s3 credentials": (LAKEHOUSE.format(f'path = "s3://AKIAEXAMPLE:{SECRET}@shop/migrations"'), "path", AWS),
    "api token": (LAKEHOUSE.format(f'path = "s3://shop/migrations"\napi_token = "{SECRET}"'), "api_token", AWS),
}
# The configurations that name a PostgreSQL server: without the refusal, they reach it and fail there.
URLS = [name for name, (_, key, _) in CONFIGURATIONS.items() if key == "url"]
COMMANDS = [["status"], ["status", "--format", "json"], ["apply", "--wait", "0"], ["history"],
            ["history", "--format", "json"], ["check"], ["check", "--format", "json"], ["plan"],
            ["plan", "--format", "json"], ["rollback", "--wait", "0"], ["repair", "--wait", "0"]]


def configured(shop, name):
    (shop / "velkor.toml").write_text(CONFIGURATIONS[name][0])
    return shop


def shown(project, result):
    """Everything a run showed and left under .velkor/."""
    files = [path.read_bytes().decode(errors="replace")
             for path in (project / ".velkor").rglob("*") if path.is_file()]
    return "\n".join([result.out, result.err, *files])


def assert_failed_without_secret(project, command, result):
    assert result.code == 1, result.err or result.out
    assert SECRET not in shown(project, result)
    if "json" in command:
        document = json.loads(result.out)
        assert document["ok"] is False and document["error"]["exit_status"] == 1


@pytest.mark.parametrize("command", COMMANDS, ids=" ".join)
@pytest.mark.parametrize("name", CONFIGURATIONS)
def test_no_command_shows_a_password_of_the_configuration(shop, name, command):
    project = configured(shop, name)
    assert_failed_without_secret(project, command, migrate(project, *command))


@pytest.mark.parametrize("name", CONFIGURATIONS)
def test_a_password_in_the_configuration_is_refused_by_connection_and_key(shop, name):
    _, key, goes_to = CONFIGURATIONS[name]
    project = configured(shop, name)
    result = migrate(project, "status")
    connection = "repository" if goes_to == PG else "lakehouse"
    assert result.err.startswith(f"error: {project / 'velkor.toml'}: connection {connection!r}: `{key}` holds a ")
    assert ": remove it from the file and give " in result.err and goes_to in result.err
    assert SECRET not in result.err


@pytest.mark.parametrize("command", COMMANDS, ids=" ".join)
@pytest.mark.parametrize("name", URLS)
def test_a_password_that_reaches_the_store_is_redacted_in_its_errors(shop, monkeypatch, name, command):
    """Were a configuration with a password let through (by the runner and by the framework's own
    checks), the store's failure (a closed port) still would not show it."""
    monkeypatch.setattr(project_module, "refuse_inline_secrets", lambda path: None)
    monkeypatch.setattr(velkor_config, "_check_server_url", lambda url: None)
    project = configured(shop, name)
    assert_failed_without_secret(project, command, migrate(project, *command))


def test_the_secret_key_of_the_environment_is_never_written(tmp_path, embedded_shop, monkeypatch):
    """AWS_SECRET_ACCESS_KEY verbatim, here in the project's path: hidden in the output and the marker."""
    project = embedded_shop.rename(tmp_path / f"shop-{SECRET}")
    monkeypatch.setenv(AWS, SECRET)
    result = migrate(project, "apply")
    assert result.code == 0, result.err
    assert json.loads(migrate(project, "status", "--format", "json").out)["summary"]["applied"] == 6
    marker = json.loads((project / ".velkor" / "ledger-state.json").read_text())
    assert marker["ledger"]["location"] == str(project / ".velkor" / "lakehouse").replace(SECRET, "***")
    for command in (["status"], ["status", "--format", "json"], ["history", "--format", "json"]):
        assert SECRET not in migrate(project, *command).out


def test_the_lock_and_the_marker_write_no_password(tmp_path):
    url = f"postgresql://deploy:{SECRET}@db.internal/shop"
    lock = ProjectLock(tmp_path / LOCK_FILE, f"apply on {url}")
    lock.acquire(0)
    try:
        assert (tmp_path / LOCK_FILE).read_text() == f"pid {os.getpid()}: apply on {redact(url)}\n"
    finally:
        lock.release()
    Marker(tmp_path).save({"ledger": {"location": url, "password": SECRET}})
    marker = json.loads((tmp_path / ".velkor" / "ledger-state.json").read_text())
    assert marker["ledger"] == {"location": "postgresql://deploy:***@db.internal/shop", "password": "***"}


@pytest.mark.parametrize("text, expected", [
    (f"postgresql://deploy:{SECRET}@db/shop", "postgresql://deploy:***@db/shop"),
    (f"postgresql+psycopg://deploy:{SECRET}@db/shop", "postgresql+psycopg://deploy:***@db/shop"),
    (f"got 'postgres://u:{SECRET}@db:5432/shop'", "got 'postgres://u:***@db:5432/shop'"),
    (f"postgresql://deploy@db/shop?sslmode=require&password={SECRET}&x=1",
     "postgresql://deploy@db/shop?sslmode=require&password=***&x=1"),
    (f"postgresql://deploy@db/shop;pwd={SECRET}", "postgresql://deploy@db/shop;pwd=***"),
    (f"host=db dbname=shop password={SECRET} port=5432", "host=db dbname=shop password=*** port=5432"),
    (f"host=db password = '{SECRET} x' port=5432", "host=db password = '***' port=5432"),
    (f"s3://AKIAEXAMPLE:{SECRET}@bucket/prefix", "s3://***@bucket/prefix"),
    (f'{{"aws_secret_access_key": "{SECRET}", "region": "eu"}}', '{"aws_secret_access_key": "***", "region": "eu"}'),
    (f"(got {{'api_key': '{SECRET}'}})", "(got {'api_key': '***'})"),
    (f"token={SECRET} secret={SECRET} passwd={SECRET}", "token=*** secret=*** passwd=***"),
    # what is no secret stays as it was
    ("postgresql://deploy@db.internal:5432/shop", "postgresql://deploy@db.internal:5432/shop"),
    ("token: str | None = None", "token: str | None = None"),
    ("monkey=1 key=2 0003_api_key_rotation", "monkey=1 key=2 0003_api_key_rotation"),
])
def test_redact(text, expected):
    assert redact(text) == expected
