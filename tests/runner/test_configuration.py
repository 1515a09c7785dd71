"""The configuration in force: --config over VELKOR_CONFIG over the project's velkor.toml, and the
variables that override a connection's url, path and endpoint_url, reaching the stores themselves."""
import json
import shutil

import pytest

from velkor.migration.runner.configuration import override_variable

from .conftest import EXAMPLE, SQLITE_ONLY, migrate

PROJECT_FILE, FLAG_FILE, VARIABLE_FILE = "velkor.toml", "flag.toml", "variable.toml"


def sqlite_at(path):
    return SQLITE_ONLY.replace(".velkor/repository.sqlite3", path)


@pytest.fixture
def project(tmp_path, monkeypatch):
    """The shop, with a configuration file of its own and two more in the current folder, each naming
    another repository file."""
    root = tmp_path / "shop"
    shutil.copytree(EXAMPLE, root, ignore=shutil.ignore_patterns(".velkor"))
    (root / PROJECT_FILE).write_text(sqlite_at("stores/project.sqlite3"))
    work = tmp_path / "work"
    work.mkdir()
    (work / FLAG_FILE).write_text(sqlite_at("stores/flag.sqlite3"))
    (work / VARIABLE_FILE).write_text(sqlite_at("stores/variable.sqlite3"))
    monkeypatch.chdir(work)  # a relative --config or VELKOR_CONFIG is relative to the current folder
    for name in ("VELKOR_CONFIG", "VELKOR_REPOSITORY_PATH", "VELKOR_REPOSITORY_URL"):
        monkeypatch.delenv(name, raising=False)
    return root


def status(root, *options):
    result = migrate(root, *options, "status", "--format", "json")
    assert result.code == 0, result.out
    return json.loads(result.out), result.err


@pytest.mark.parametrize("flag, variable, overrides, file, chosen_by, store", [
    (None, None, {}, PROJECT_FILE, None, "project"),
    (None, VARIABLE_FILE, {}, VARIABLE_FILE, "VELKOR_CONFIG", "variable"),
    (FLAG_FILE, None, {}, FLAG_FILE, "--config", "flag"),
    (FLAG_FILE, VARIABLE_FILE, {}, FLAG_FILE, "--config", "flag"),
    (None, None, {"VELKOR_REPOSITORY_PATH": "stores/overridden.sqlite3"}, PROJECT_FILE, None, "overridden"),
    (FLAG_FILE, VARIABLE_FILE, {"VELKOR_REPOSITORY_PATH": "stores/overridden.sqlite3"}, FLAG_FILE, "--config",
     "overridden"),
])
def test_which_configuration_is_in_force(project, monkeypatch, flag, variable, overrides, file, chosen_by, store):
    if variable:
        monkeypatch.setenv("VELKOR_CONFIG", variable)
    for name, value in overrides.items():
        monkeypatch.setenv(name, value)
    options = ["--config", flag] if flag else []
    assert migrate(project, *options, "apply").code == 0
    found, err = status(project, *options)
    expected = project / file if file == PROJECT_FILE else project.parent / "work" / file
    assert found["configuration"] == {"file": str(expected), "chosen_by": chosen_by,
                                      "overridden_by": sorted(overrides)}
    assert found["summary"]["applied"] == 6
    # relative paths of the file and of the variables are relative to the project folder
    assert sorted(p.stem for p in (project / "stores").glob("*.sqlite3")) == [store]
    if chosen_by or overrides:
        assert err.startswith(f"configuration: {expected} (") and "stores/" not in err
    else:
        assert err == ""


def test_the_note_names_the_variables_and_never_their_values(project, monkeypatch):
    monkeypatch.setenv("VELKOR_REPOSITORY_PATH", "stores/secretive.sqlite3")
    result = migrate(project, "status")
    assert result.code == 0
    assert result.err == f"configuration: {project / PROJECT_FILE} (overridden by VELKOR_REPOSITORY_PATH)\n"


def test_a_password_in_a_variable_is_refused_unseen(project, monkeypatch):
    monkeypatch.setenv("VELKOR_REPOSITORY_URL", "postgresql://deploy:s3cr3t-pw@db.internal/shop")
    result = migrate(project, "status")
    assert result.code == 1
    assert "VELKOR_REPOSITORY_URL holds a password" in result.err and "s3cr3t-pw" not in result.err


@pytest.mark.parametrize("how", ["flag", "variable"])
def test_a_chosen_file_that_is_missing(project, monkeypatch, how):
    options = ["--config", "nowhere.toml"] if how == "flag" else []
    if how == "variable":
        monkeypatch.setenv("VELKOR_CONFIG", "nowhere.toml")
    result = migrate(project, *options, "status")
    assert result.code == 1
    given = "--config" if how == "flag" else "VELKOR_CONFIG"
    assert f"nowhere.toml: no such configuration file (given by {given})" in result.err


@pytest.mark.parametrize("connection, key, variable", [
    ("repository", "url", "VELKOR_REPOSITORY_URL"),
    ("lakehouse", "path", "VELKOR_LAKEHOUSE_PATH"),
    ("lakehouse", "endpoint_url", "VELKOR_LAKEHOUSE_ENDPOINT_URL"),
    ("eu-lake.2", "endpoint_url", "VELKOR_EU_LAKE_2_ENDPOINT_URL"),
])
def test_variable_names(connection, key, variable):
    assert override_variable(connection, key) == variable


def test_the_team_servers_given_by_variables_alone(tmp_path, servers, monkeypatch):
    """init --team's placeholders left in the file: the variables give the url, path and endpoint_url."""
    assert migrate(tmp_path, "init", "--team").code == 0
    monkeypatch.setenv("VELKOR_REPOSITORY_URL", servers.database())
    monkeypatch.setenv("VELKOR_LAKEHOUSE_PATH", servers.lakehouse())
    monkeypatch.setenv("VELKOR_LAKEHOUSE_ENDPOINT_URL", servers.s3_endpoint)
    assert migrate(tmp_path, "apply").code == 0
    found, _ = status(tmp_path)
    assert found["summary"]["applied"] == 1
    assert found["configuration"]["overridden_by"] == [
        "VELKOR_REPOSITORY_URL", "VELKOR_LAKEHOUSE_PATH", "VELKOR_LAKEHOUSE_ENDPOINT_URL"]
    history = json.loads(migrate(tmp_path, "history", "--format", "json").out)
    assert [v["migration"] for v in history["versions"]] == ["app:0001_initial"]
