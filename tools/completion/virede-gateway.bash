# bash completion for virede-gateway, the door controller gateway.
# Installed as share/bash-completion/completions/virede-gateway; to try it
# without installing: source tools/completion/virede-gateway.bash

_virede_gateway() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    if [[ $prev == --config ]]; then
        # A TOML file, or a folder on the way to one.
        COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur") $(compgen -d -- "$cur"))
        return
    fi

    # The subcommand words given so far ("token", then "new", "list", ...),
    # skipping the options and the value of --config.
    local i word words=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --config) ((i++)) ;;
            -*) ;;
            *) words+=("$word") ;;
        esac
    done

    local options="--config --help"
    case "${words[*]}" in
        "")
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--config --check-config --help --version" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "token user audit retention" -- "$cur"))
            fi
            return
            ;;
        token)
            [[ $cur == -* ]] || { COMPREPLY=($(compgen -W "new list revoke" -- "$cur")); return; }
            ;;
        "token new"*) options="--read-only --scim --config --help" ;;
        user)
            [[ $cur == -* ]] || { COMPREPLY=($(compgen -W "add list disable enable password" -- "$cur")); return; }
            ;;
        "user add"*) options="--role --display --password-stdin --config --help" ;;
        "user password"*) options="--password-stdin --config --help" ;;
        audit)
            [[ $cur == -* ]] || { COMPREPLY=($(compgen -W "verify" -- "$cur")); return; }
            ;;
        retention)
            [[ $cur == -* ]] || { COMPREPLY=($(compgen -W "run" -- "$cur")); return; }
            ;;
    esac
    # A token's or an operator's name is the user's to choose: only options
    # are offered.
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=()
    fi
}
complete -F _virede_gateway virede-gateway
