# bash completion for virede, the door controller tool.
# Installed as share/bash-completion/completions/virede; to try it without
# installing: source tools/completion/virede.bash

_virede() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    local link_options="--udp --serial --id --timeout --retries --retry-sleep --trace --json --help --version"
    local commands="clock card cards log door timezone timetable holiday pin-disable auto-open auto-close antipassback group allow-any-card reset device-id set-address lcd info raw about batch"

    # The value of a link option.
    case $prev in
        --serial)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --udp | --id | --timeout | --retries | --retry-sleep)
            COMPREPLY=()
            return
            ;;
    esac

    # The command word and its subcommand, skipping the link options and
    # their values.
    local i word command= sub=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --udp | --serial | --id | --timeout | --retries | --retry-sleep) ((i++)) ;;
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=$word
                elif [[ -z $sub ]]; then
                    sub=$word
                fi
                ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$link_options" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local subcommands=
    case $command in
        clock) subcommands="set get summer winter" ;;
        card | cards) subcommands="add-sorted add-unsorted import" ;;
        door) subcommands="open force-open force-close resume status open-time open-mode" ;;
        device-id) subcommands="begin set end" ;;
        raw) subcommands="send receive" ;;
    esac
    if [[ -n $subcommands && -z $sub ]]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        return
    fi

    # The options of the command (the link options may follow it too).
    local options=
    case "$command $sub" in
        "card add-sorted" | "cards add-sorted") options="--value32 --value16 --from --to --alt --record" ;;
        "card add-unsorted" | "cards add-unsorted") options="--value32 --value16 --from --to --record" ;;
        "log "*) options="--max --follow --interval" ;;
        "raw send") options="--checksum --receive" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $link_options" -- "$cur"))
        return
    fi
    case "$command $sub" in
        "card import" | "cards import" | "batch "*) COMPREPLY=($(compgen -f -- "$cur")) ;;
        "allow-any-card "*) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
        *) COMPREPLY=() ;;
    esac
}
complete -F _virede virede
