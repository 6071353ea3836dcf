# bash completion for virede-sim, the simulated door controller.
# Installed as share/bash-completion/completions/virede-sim; to try it
# without installing: source tools/completion/virede-sim.bash

_virede_sim() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # The value of an option: a path, or a value the user types.
    case $prev in
        --link | --control)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --udp | --udp-count | --controllers | --id | --device-id | --doors | --seed | --drop | --delay | \
            --corrupt | --split | --refuse | --other-port | --rate | --log-capacity)
            COMPREPLY=()
            return
            ;;
    esac

    # The simulator has options only; its commands come on standard input
    # or on --control.
    COMPREPLY=($(compgen -W "--udp --udp-count --serial --link --controllers --id --device-id --doors
        --seed --drop --delay --corrupt --split --refuse --other-port --pace --verbose --control
        --no-stdin --rate --log-capacity --help --version" -- "$cur"))
}
complete -F _virede_sim virede-sim
