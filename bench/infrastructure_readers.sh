#!/usr/bin/env bash
# The four static readers of kav-infrastructure over one generated repository:
# 100 Terraform stacks of 5 files each (500 .tf files, with .tfvars and state
# beside them that are never read), 100 GitHub workflows of 6 jobs, and 50
# services with a Dockerfile and Helm values. The repository is a registered
# Core project, so every call also asks Core for the project list.
#   1. median and worst of 20 calls per reader (service key);
#   2. throughput per reader (wrk -t1 -c4).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
repo="$tmp/repo"

for s in $(seq 1 100); do
  d="$repo/infrastructure/terraform/region-$((s % 4))/stack-$s"
  mkdir -p "$d/.terraform/modules/vpc"
  {
    printf '%s\n' "########################################" "# Stack $s" "#   generated for the benchmark" \
      "########################################"
    for m in 1 2 3 4 5 6; do
      printf 'module "m%s" {\n  source = "./modules/m%s"\n  count  = var.enabled ? 1 : 0\n  tags = { a = "b" }\n}\n\n' "$m" "$m"
    done
  } >"$d/main.tf"
  {
    printf 'variable "environment" {\n  type = string\n  description = "where"\n  validation {\n'
    printf '    condition = contains(["Development", "Staging", "Production"], var.environment)\n  }\n}\n'
    for v in 1 2 3 4 5 6 7 8; do
      printf 'variable "v%s" {\n  type = string\n  sensitive = true\n  description = <<-EOT\n    line one\n    line two\n  EOT\n}\n' "$v"
    done
  } >"$d/variables.tf"
  for f in outputs providers data; do printf 'output "%s" {\n  value = 1\n}\n' "$f" >"$d/$f.tf"; done
  printf 'db_password = "not-read"\n' >"$d/prod.tfvars"
  printf '{"version": 4}\n' >"$d/terraform.tfstate"
  printf 'module "copy" {}\n' >"$d/.terraform/modules/vpc/main.tf"
done

mkdir -p "$repo/.github/workflows"
for w in $(seq 1 100); do
  {
    printf 'name: Workflow %s\non:\n  push:\n    branches: [main]\n  pull_request:\njobs:\n' "$w"
    for j in 1 2 3 4 5 6; do
      printf '  job%s:\n    runs-on: ubuntu-latest\n    needs: [job%s]\n    if: github.ref == '"'"'refs/heads/main'"'"'\n' "$j" "$((j - 1))"
      printf '    steps:\n      - uses: actions/checkout@v4\n      - run: make test\n'
    done
  } >"$repo/.github/workflows/wf-$w.yml"
done

mkdir -p "$repo/infrastructure/helm"
printf 'image:\n  registry: ghcr.io/acme\n  tag: "1.0.0"\n' >"$repo/infrastructure/helm/values-shared.yaml"
for s in $(seq 1 50); do
  mkdir -p "$repo/services/svc-$s/infrastructure/docker" "$repo/services/svc-$s/infrastructure/helm"
  printf 'FROM node:20-alpine\nEXPOSE 8080\nEXPOSE 9229\n' >"$repo/services/svc-$s/infrastructure/docker/Dockerfile"
  printf 'image:\n  repository: acme/svc-%s\nservice:\n  name: svc-%s\n  port: 8080\n  healthPath: /health\n' "$s" "$s" \
    >"$repo/services/svc-$s/infrastructure/helm/values.yaml"
done
echo "== repository: $(find "$repo" -name '*.tf' -not -path '*/.terraform/*' | wc -l) .tf files," \
  "$(ls "$repo/.github/workflows" | wc -l) workflows, $(ls "$repo/services" | wc -l) services"

start_service kav-core
export CORE_SERVICE_URL=$base
curl -fs -X POST -H "X-Internal-Key: bench-key" -H 'Content-Type: application/json' \
  -d "{\"name\": \"bench\", \"path\": \"$repo\"}" "$base/projects" >/dev/null
start_service kav-infrastructure

timed() {
  for _ in $(seq 1 20); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "X-Internal-Key: bench-key" "$1"
  done | sort -k2 -n | awk '$1 != 200 {bad++} {t[NR] = $2 * 1000} END {
    printf "median %7.1f ms   worst %7.1f ms%s\n", t[int((NR + 1) / 2)], t[NR], bad ? "   NON-200: " bad : "" }'
}

echo "== 20 calls per reader"
for r in stack environments containerization cicd; do
  printf '  %-32s ' "GET /platform/$r"
  timed "$base/platform/$r?project_root=$repo"
done
echo "== throughput (wrk -t1 -c4, $DUR each)"
for r in stack environments containerization cicd; do
  printf '  %-32s ' "GET /platform/$r"
  wrk -t1 -c4 -d"$DUR" -H "X-Internal-Key: bench-key" "$base/platform/$r?project_root=$repo" |
    awk '/Requests\/sec/ {printf "%8s req/s", $2} /Non-2xx/ {printf "  NON-2xx: %s", $5} END {print ""}'
done
printf '  %-32s %s bytes\n' "stack reply" "$(curl -s -H 'X-Internal-Key: bench-key' "$base/platform/stack?project_root=$repo" | wc -c)"
